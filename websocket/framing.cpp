// Framing: control frames and pong, the frame decoder, inbound reassembly, outbound line framing.
#include "websocket/websocket.h"

#include <algorithm>
#include <bit>
#include <stdlib.h>
#include <string.h>

namespace
{

enum Opcode {
	OPCODE_CONTINUATION = 0,
	OPCODE_TEXT = 1,
	OPCODE_BINARY = 2,
	OPCODE_CLOSE = 8,
	OPCODE_PING = 9,
	OPCODE_PONG = 10,
};

constexpr unsigned char FIN = 0x80;
constexpr unsigned char MASK_BIT = 0x80;
constexpr int LENGTH_16BIT = 126; // RFC 6455 5.2: a 16-bit length follows
constexpr int LENGTH_64BIT = 127; // RFC 6455 5.2: a 64-bit length follows; never accepted
constexpr int MAX_SHORT_LENGTH = 125;
// The longest frame header written here: the 16-bit length form.
constexpr size_t MAX_HEADER_SIZE = 4;

// Control frames are tiny; the buffer only has to hold the largest payload a caller may pass.
constexpr int SIMPLE_FRAME_BUFFER_SIZE = 8192;
// Room for the 4-byte header of the 16-bit form, and another 4 bytes kept spare.
constexpr unsigned int MAX_SIMPLE_PAYLOAD = SIMPLE_FRAME_BUFFER_SIZE - 2 * MAX_HEADER_SIZE;

// A client frame is at most WEBSOCKET_RUN_MAX bytes, so its payload always fits; twice that leaves headroom.
constexpr int PAYLOAD_BUFFER_SIZE = 8192;
// Payload, the added LF and a NUL after it.
constexpr int LF_BUFFER_SIZE = 4096;
constexpr int MAX_LF_PAYLOAD = LF_BUFFER_SIZE - 2;

// A ping answer costs the server a write; anything bigger than an IRC line is abuse.
constexpr int MAX_PING_PAYLOAD = 500;
constexpr long PING_FAKE_LAG = 1000;
// The largest frame a client may send, and so the most bytes joined from its reads: an IRC line needs far less.
constexpr int MAX_FRAME = WEBSOCKET_RUN_MAX;

// All frames of one outgoing chunk; the host's lines are far shorter, so a chunk of many lines fits.
constexpr size_t SENDBUF_SIZE = 16384;
// The repaired text of a chunk, which the host sends a line at a time, up to HOST_LINE_MAX bytes. Each byte
// that is not UTF-8 becomes the three bytes of U+FFFD, so the buffer holds as much as one frame in sendbuf
// carries: only a line that would grow past that is cut, at a character, and it is still framed.
constexpr size_t UTF8_BUFFER_SIZE = SENDBUF_SIZE - MAX_HEADER_SIZE + 1;
static_assert(UTF8_BUFFER_SIZE > HOST_LINE_MAX, "every line the host sends fits the repair whole");

// The longest line kept for the next member: a message of 512 bytes without tags, CR LF included. A longer
// line (tags, a relayed one) is framed afresh for each client.
constexpr size_t KEPT_LINE_SIZE = 512;

// A channel message reaches every member as the same line, framed the same way for each of them, so the
// last line framed into one frame of its own leading bytes is kept: the members after the first cost a
// compare and a copy.
struct FramedLine {
	int type; // 0 while nothing is kept
	size_t line_length;
	size_t payload_length;
	unsigned char header[MAX_HEADER_SIZE];
	char line[KEPT_LINE_SIZE];
};

char simple_frame_buffer[SIMPLE_FRAME_BUFFER_SIZE];
char payload_buffer[PAYLOAD_BUFFER_SIZE];
char lf_buffer[LF_BUFFER_SIZE];
char sendbuf[SENDBUF_SIZE];
char utf8_buffer[UTF8_BUFFER_SIZE];
FramedLine last_framed;

// Status codes of a closing frame (RFC 6455 7.4.1).
constexpr uint16_t CLOSE_NORMAL = 1000;
constexpr uint16_t CLOSE_PROTOCOL_ERROR = 1002;
constexpr uint16_t CLOSE_NO_STATUS = 1005; // never sent: the client's close frame carried no status
constexpr uint16_t CLOSE_INVALID_DATA = 1007;
constexpr uint16_t CLOSE_POLICY = 1008;
constexpr uint16_t CLOSE_TOO_BIG = 1009;
// A control frame's payload is at most 125 bytes (RFC 6455 5.5), two of them the status.
constexpr size_t MAX_CLOSE_REASON = MAX_SHORT_LENGTH - 2;

// The status is kept for the closing frame only by the end that counts: the host keeps the reason of the
// first kill of a client, so a client already dead keeps the status its first end chose.
void choose_close(Client *client, uint16_t code, bool echo)
{
	WebSocketClientState *ws = websocket_client_state(client);
	if (!ws || (client->flags & CLIENT_FLAG_DEAD))
		return;
	ws->close_code = code;
	ws->close_echo = echo;
}

int end_connection(Client *client, const char *reason, uint16_t code)
{
	choose_close(client, code, false);
	dead_socket(client, reason);
	return -1;
}

// RFC 6455 7.4: the statuses an endpoint may put in a close frame; an answer repeats only those.
bool sendable_status(unsigned int code)
{
	if (code >= 3000 && code <= 4999)
		return true;
	return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// The whole of a text that must be valid UTF-8: a close reason (RFC 6455 5.5.1).
bool valid_utf8(const char *bytes, size_t n)
{
	Utf8Progress progress{};
	return websocket_utf8_continue(&progress, bytes, n) && progress.need == 0;
}

// A close frame breaks the rules of control frames (RFC 6455 5.5) when it is fragmented or longer than 125
// bytes, and of its payload (5.5.1, 8.1) when its reason is not UTF-8; such a frame is failed, not echoed.
int close_violation(Client *client, const char *payload, int length, bool fin)
{
	if (!fin)
		return end_connection(client, "WebSocket protocol violation (fragmented close frame)",
		                      CLOSE_PROTOCOL_ERROR);
	if (length > MAX_SHORT_LENGTH)
		return end_connection(client, "WebSocket protocol violation (close frame over 125 bytes)",
		                      CLOSE_PROTOCOL_ERROR);
	if (length > 2 && !valid_utf8(payload + 2, static_cast<size_t>(length - 2)))
		return end_connection(client, "WebSocket: close reason is not valid UTF-8", CLOSE_INVALID_DATA);
	return 0;
}

// The answer to a client's close frame echoes its status; a payload too short to hold one is a violation.
int close_requested(Client *client, const char *payload, int length, bool fin)
{
	if (close_violation(client, payload, length, fin) < 0)
		return -1;
	uint16_t code = CLOSE_NO_STATUS;
	if (length == 1) {
		code = CLOSE_PROTOCOL_ERROR;
	} else if (length >= 2) {
		const unsigned char *p = reinterpret_cast<const unsigned char *>(payload);
		const unsigned int status = (static_cast<unsigned int>(p[0]) << 8) | p[1];
		code = sendable_status(status) ? static_cast<uint16_t>(status) : CLOSE_PROTOCOL_ERROR;
	}
	choose_close(client, code, true);
	dead_socket(client, "Connection closed");
	return -1;
}

// The longest start of the text of at most limit bytes that ends on a character boundary of valid UTF-8.
size_t utf8_prefix(const char *text, size_t limit)
{
	size_t n = strnlen(text, limit + 1);
	if (n <= limit)
		return n;
	n = limit;
	while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
		n--;
	return n;
}

// A server frame's header for a payload of n bytes: the 7-bit length form, or the 16-bit one.
size_t header_size(size_t n)
{
	return n <= MAX_SHORT_LENGTH ? 2 : MAX_HEADER_SIZE;
}

// Writes the frame header for a payload of n bytes (n below 65536); the number of header bytes.
size_t put_header(unsigned char *out, int opcode, size_t n)
{
	out[0] = static_cast<unsigned char>(opcode | FIN);
	if (n <= MAX_SHORT_LENGTH) {
		out[1] = static_cast<unsigned char>(n);
	} else {
		out[1] = LENGTH_16BIT;
		out[2] = static_cast<unsigned char>(n >> 8);
		out[3] = static_cast<unsigned char>(n);
	}
	return header_size(n);
}

// Every CR, LF and NUL is below this; text holds few other such bytes (colour and bold codes), so most
// blocks are passed over by the cheaper test for them alone.
constexpr unsigned char LOW_BYTE_LIMIT = 14;

// Sixteen bytes as one vector: g++ and clang turn these operations into SSE2 on x86-64 and into the
// matching vector unit elsewhere, with no code per architecture here.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Words2 = uint64_t __attribute__((vector_size(16)));
constexpr size_t VECTOR_BLOCK = 2 * sizeof(Bytes16);

// The byte index of the first byte set in hits, in memory order.
size_t first_hit(uint64_t hits)
{
	if constexpr (std::endian::native == std::endian::little)
		return static_cast<size_t>(std::countr_zero(hits)) / 8;
	else
		return static_cast<size_t>(std::countl_zero(hits)) / 8;
}

// A NUL ends a line as CR and LF do: the host's lines are NUL-terminated, and passing over it keeps
// the writer moving.
bool is_line_end(char c)
{
	return c == '\r' || c == '\n' || c == '\0';
}

Bytes16 load16(const char *p)
{
	Bytes16 v;
	memcpy(&v, p, sizeof v);
	return v;
}

// All ones in the lanes of v that hold a CR, LF or NUL.
Bytes16 line_end_lanes(Bytes16 v)
{
	return reinterpret_cast<Bytes16>((v == '\r') | (v == '\n') | (v == 0));
}

// The index of the first lane set in m, or sizeof m when none is.
size_t first_lane(Bytes16 m)
{
	const Words2 w = reinterpret_cast<Words2>(m);
	if (w[0])
		return first_hit(w[0]);
	if (w[1])
		return sizeof(uint64_t) + first_hit(w[1]);
	return sizeof m;
}

bool any_lane(Bytes16 m)
{
	const Words2 w = reinterpret_cast<Words2>(m);
	return (w[0] | w[1]) != 0;
}

// The first CR, LF or NUL at or after p, or end. The last read is moved back to end just where the text ends:
// the bytes it reads again were already passed over and hold no line end, so the first hit is still the first.
const char *find_line_end(const char *p, const char *end)
{
	if (end - p < static_cast<ptrdiff_t>(VECTOR_BLOCK)) {
		while (p < end && !is_line_end(*p))
			p++;
		return p;
	}
	const char *last = end - VECTOR_BLOCK;
	for (;;) {
		if (p > last)
			p = last;
		const Bytes16 a = load16(p);
		const Bytes16 b = load16(p + sizeof a);
		// The lesser of two bytes is low when either is, so one test covers the whole block.
		const Bytes16 least = a < b ? a : b;
		if (any_lane(reinterpret_cast<Bytes16>(least < LOW_BYTE_LIMIT))) {
			const size_t in_a = first_lane(line_end_lanes(a));
			if (in_a < sizeof a)
				return p + in_a;
			const size_t in_b = first_lane(line_end_lanes(b));
			if (in_b < sizeof b)
				return p + sizeof a + in_b;
		}
		if (p == last)
			return end;
		p += VECTOR_BLOCK;
	}
}

const char *skip_line_ends(const char *p, const char *end)
{
	while (p < end && is_line_end(*p))
		p++;
	return p;
}

int overflow(size_t used, size_t frame)
{
	do_quorvane_log(ULOG_INFO, "websocket", "BUG_WEBSOCKET_OVERFLOW", nullptr,
	                "[BUG] [websocket] Overflow prevented in websocket_create_packet(): "
	                "$bytes_in_sendbuf + $bytes_single_frame > $sendbuf_size",
	                log_data_integer("bytes_in_sendbuf", static_cast<int64_t>(used)),
	                log_data_integer("bytes_single_frame", static_cast<int64_t>(frame)),
	                log_data_integer("sendbuf_size", static_cast<int64_t>(SENDBUF_SIZE)), nullptr);
	return -1;
}

enum class HeaderKind { Incomplete, Violation, Frame };

// What the bytes at the start of a client's run hold (RFC 6455 5.2), read from the bytes alone.
struct FrameHeader {
	HeaderKind kind;
	const char *violation; // the reason the connection ends, for a violation
	uint16_t status;       // the closing status of that violation
	int opcode;            // byte 0 without FIN: a set RSV bit gives an opcode that no frame has
	bool fin;
	int payload_length;
	int header_size;           // where the payload starts
	const unsigned char *mask; // the masking key, the four bytes before the payload
};

FrameHeader incomplete()
{
	return {HeaderKind::Incomplete, nullptr, 0, 0, false, 0, 0, nullptr};
}

FrameHeader violation(const char *reason, uint16_t status)
{
	return {HeaderKind::Violation, reason, status, 0, false, 0, 0, nullptr};
}

// The header of the frame at the start of length bytes, checked in the order in which its bytes arrive:
// a violation as soon as the bytes show one, a frame only once all of it is there. Client frames must be
// masked, never use the 64-bit length, and use the 16-bit one only for 126 bytes and more; a short-form
// frame is waited for whole before the 16-bit length is looked at.
FrameHeader decode_header(const unsigned char *frame, int length)
{
	if (length < 4)
		return incomplete();
	if (!(frame[1] & MASK_BIT))
		return violation("WebSocket packet not masked", CLOSE_PROTOCOL_ERROR);
	const int short_length = frame[1] & 0x7F;
	if (short_length == LENGTH_64BIT)
		return violation("WebSocket packet with insane size", CLOSE_TOO_BIG);
	if (length < short_length + 6)
		return incomplete();
	FrameHeader h{HeaderKind::Frame, nullptr, 0, frame[0] & 0x7F, (frame[0] & FIN) != 0, short_length, 6, nullptr};
	if (short_length == LENGTH_16BIT) {
		h.payload_length = (frame[2] << 8) | frame[3];
		if (h.payload_length < LENGTH_16BIT)
			return violation("WebSocket protocol violation (extended payload length too short)",
			                 CLOSE_PROTOCOL_ERROR);
		h.header_size = 8;
		if (length < h.payload_length + h.header_size)
			return incomplete();
	}
	h.mask = frame + h.header_size - 4;
	return h;
}

// A fragment's bytes go to the host as they come and the LF that ends the message's line only after its
// final fragment: the host joins them, so a message arrives whole however the client or anything on the way
// cut it into frames (RFC 6455 5.4).
int deliver(Client *client, WebSocketClientState *ws, char *payload, int length, bool fin)
{
	if (length == 0) {
		if (!fin || !ws->line_open)
			return 0;
		lf_buffer[0] = '\n';
		lf_buffer[1] = '\0';
		payload = lf_buffer;
		length = 1;
	} else if (fin) {
		add_lf_if_needed(&payload, &length);
	}
	ws->line_open = !fin && payload[length - 1] != '\n';
	return process_packet(client, payload, length, 1) == 0 ? -1 : 0;
}

// A continuation belongs to the message that a text or binary frame with FIN clear began, and no new message
// starts before that one's final frame (RFC 6455 5.4); a text message is valid UTF-8 as a whole, a character
// may be cut between its frames (5.6, 8.1).
int handle_data(Client *client, const FrameHeader &h, char *payload)
{
	WebSocketClientState *ws = websocket_client_state(client);
	if (h.opcode == OPCODE_CONTINUATION && !ws->message_opcode)
		return end_connection(client, "WebSocket protocol violation (continuation without a message)",
		                      CLOSE_PROTOCOL_ERROR);
	if (h.opcode != OPCODE_CONTINUATION) {
		if (ws->message_opcode)
			return end_connection(client,
			                      "WebSocket protocol violation (new message inside a fragmented one)",
			                      CLOSE_PROTOCOL_ERROR);
		// A text message before it ended on a character boundary, so its check starts clean.
		ws->message_opcode = static_cast<uint8_t>(h.opcode);
	}
	const int length = h.payload_length;
	if (ws->message_opcode == OPCODE_TEXT) {
		if (!websocket_utf8_continue(&ws->text_utf8, payload, static_cast<size_t>(length)) ||
		    (h.fin && ws->text_utf8.need != 0))
			return end_connection(client, "WebSocket: text message is not valid UTF-8", CLOSE_INVALID_DATA);
	}
	if (h.fin)
		ws->message_opcode = 0;
	if (deliver(client, ws, payload, length, h.fin) < 0)
		return -1;
	return h.header_size + length;
}

int handle_frame(Client *client, const FrameHeader &h, char *payload)
{
	const int length = h.payload_length;
	const int frame_size = h.header_size + h.payload_length;
	switch (h.opcode) {
	case OPCODE_CONTINUATION:
	case OPCODE_TEXT:
	case OPCODE_BINARY:
		return handle_data(client, h, payload);
	case OPCODE_CLOSE:
		return close_requested(client, payload, length, h.fin);
	case OPCODE_PING:
		return websocket_handle_packet_ping(client, payload, length) < 0 ? -1 : frame_size;
	case OPCODE_PONG:
		return websocket_handle_packet_pong(client, payload, length) < 0 ? -1 : frame_size;
	default:
		return end_connection(client, "WebSocket: Unknown opcode", CLOSE_PROTOCOL_ERROR);
	}
}

void release_pending(WebSocketClientState *ws)
{
	free(ws->pending);
	ws->pending = nullptr;
	ws->pending_len = 0;
}

// Carries the start of an incomplete frame to the next chunk; 0.
int keep_incomplete(WebSocketClientState *ws, const char *bytes, int n)
{
	ws->pending = static_cast<char *>(safe_alloc(static_cast<size_t>(n)));
	memcpy(ws->pending, bytes, static_cast<size_t>(n));
	ws->pending_len = n;
	return 0;
}

// The frame at the start of n bytes from a client: its size when handled, 0 when it is incomplete, -1 when the
// client has been ended. A frame is at most MAX_FRAME bytes, so that many without a whole frame end the client,
// wherever the client's reads cut its frames.
int next_frame(Client *client, const char *bytes, int n)
{
	const int run = std::min(n, MAX_FRAME);
	const int used = websocket_handle_packet(client, bytes, run);
	if (used == 0 && run == MAX_FRAME)
		return end_connection(client, "Illegal buffer stacking/Excess flood", CLOSE_TOO_BIG);
	// A frame's work may have ended the client without the decoder hearing of it: no further frame.
	if (used > 0 && (client->flags & CLIENT_FLAG_DEAD))
		return -1;
	return used;
}

// Text framing reads the line as a C string, so its frames follow from the bytes before its length only
// when the NUL stands right there, as the host puts it.
bool keepable(int type, const char *line, int length)
{
	if (!line || length <= 0 || static_cast<size_t>(length) > KEPT_LINE_SIZE)
		return false;
	return type != WEBSOCKET_TYPE_TEXT || line[length] == '\0';
}

bool reuse_framing(int type, char **msg, int *length)
{
	const FramedLine &kept = last_framed;
	if (kept.type != type || static_cast<size_t>(*length) != kept.line_length || !keepable(type, *msg, *length))
		return false;
	if (memcmp(*msg, kept.line, kept.line_length) != 0)
		return false;
	// Written out afresh, not handed over: the host and later hooks may change the bytes they are given.
	// All of the header array at once, a single store: the payload overwrites what lies past the header.
	const size_t header = header_size(kept.payload_length);
	memcpy(sendbuf, kept.header, sizeof kept.header);
	memcpy(sendbuf + header, *msg, kept.payload_length);
	*msg = sendbuf;
	*length = static_cast<int>(header + kept.payload_length);
	return true;
}

// Kept only when the frames are a single frame whose payload is the line's own leading bytes, as for
// every line the host sends that needed no repair.
void keep_framing(int type, const char *line, int line_length, const char *payload_source, const char *frames,
                  int frames_length)
{
	FramedLine &kept = last_framed;
	kept.type = 0;
	if (payload_source != line || !keepable(type, line, line_length) || frames_length < 2)
		return;
	const unsigned char *f = reinterpret_cast<const unsigned char *>(frames);
	const size_t payload = f[1] == LENGTH_16BIT ? (static_cast<size_t>(f[2]) << 8) | f[3] : f[1];
	const size_t header = header_size(payload);
	if (header + payload != static_cast<size_t>(frames_length))
		return;
	memcpy(kept.header, frames, header);
	memcpy(kept.line, line, static_cast<size_t>(line_length));
	kept.line_length = static_cast<size_t>(line_length);
	kept.payload_length = payload;
	kept.type = type;
}

// Sets out the continuation bytes that the lead byte c asks for, with the range of the first of them that rules
// out overlong forms, surrogates and code points past U+10FFFF (RFC 3629 section 4); false when c leads no
// character.
bool utf8_lead(unsigned char c, Utf8Progress &p)
{
	p.low = 0x80;
	p.high = 0xBF;
	if (c >= 0xC2 && c <= 0xDF) {
		p.need = 1;
	} else if (c >= 0xE0 && c <= 0xEF) {
		p.need = 2;
		if (c == 0xE0)
			p.low = 0xA0;
		if (c == 0xED)
			p.high = 0x9F;
	} else if (c >= 0xF0 && c <= 0xF4) {
		p.need = 3;
		if (c == 0xF0)
			p.low = 0x90;
		if (c == 0xF4)
			p.high = 0x8F;
	} else {
		return false;
	}
	return true;
}

// Where the run of ASCII bytes from i ends, the bulk of IRC text: four words at a time, then one, then bytes.
size_t skip_ascii(const unsigned char *b, size_t i, size_t n)
{
	constexpr uint64_t HIGH_BITS = 0x8080808080808080u;
	for (; i + 4 * sizeof(uint64_t) <= n; i += 4 * sizeof(uint64_t)) {
		uint64_t w[4];
		memcpy(w, b + i, sizeof w);
		if ((w[0] | w[1] | w[2] | w[3]) & HIGH_BITS)
			break;
	}
	for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
		uint64_t word;
		memcpy(&word, b + i, sizeof word);
		if (word & HIGH_BITS)
			break;
	}
	while (i < n && b[i] < 0x80)
		i++;
	return i;
}

} // namespace

bool websocket_utf8_continue(Utf8Progress *progress, const char *bytes, size_t n)
{
	const unsigned char *b = reinterpret_cast<const unsigned char *>(bytes);
	Utf8Progress p = *progress;
	for (size_t i = 0; i < n;) {
		if (p.need == 0) {
			i = skip_ascii(b, i, n);
			if (i == n)
				break;
			if (!utf8_lead(b[i++], p))
				return false;
			continue;
		}
		const unsigned char c = b[i++];
		if (c < p.low || c > p.high)
			return false;
		p.need--;
		p.low = 0x80;
		p.high = 0xBF;
	}
	*progress = p;
	return true;
}

void websocket_unmask(char *dst, const char *src, size_t n, const unsigned char key[4])
{
	uint32_t key32;
	memcpy(&key32, key, sizeof key32);
	// Every word starts a multiple of 4 bytes into the payload, so it meets the key twice in its own order.
	const uint64_t key64 = (static_cast<uint64_t>(key32) << 32) | key32;

	// Four loads, then four stores: with no store between the loads the compiler needs no alias check to
	// turn each block into vector operations.
	size_t i = 0;
	for (; i + 4 * sizeof(uint64_t) <= n; i += 4 * sizeof(uint64_t)) {
		uint64_t a, b, c, d;
		memcpy(&a, src + i, sizeof a);
		memcpy(&b, src + i + 8, sizeof b);
		memcpy(&c, src + i + 16, sizeof c);
		memcpy(&d, src + i + 24, sizeof d);
		a ^= key64;
		b ^= key64;
		c ^= key64;
		d ^= key64;
		memcpy(dst + i, &a, sizeof a);
		memcpy(dst + i + 8, &b, sizeof b);
		memcpy(dst + i + 16, &c, sizeof c);
		memcpy(dst + i + 24, &d, sizeof d);
	}
	for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
		uint64_t word;
		memcpy(&word, src + i, sizeof word);
		word ^= key64;
		memcpy(dst + i, &word, sizeof word);
	}
	for (; i < n; i++)
		dst[i] = static_cast<char>(src[i] ^ key[i & 3]);
}

int websocket_create_packet_simple(int opcode, const char **data, int *length)
{
	const unsigned int n = static_cast<unsigned int>(*length);
	if (n > MAX_SIMPLE_PAYLOAD)
		return -1;
	unsigned char *out = reinterpret_cast<unsigned char *>(simple_frame_buffer);
	const size_t header = put_header(out, opcode, n);
	if (n > 0)
		memcpy(out + header, *data, n);
	*length = static_cast<int>(header + n);
	*data = simple_frame_buffer;
	return 0;
}

int websocket_send_pong(Client *client, const char *data, int length)
{
	if (websocket_create_packet_simple(OPCODE_PONG, &data, &length) < 0)
		return -1;
	LocalClient *local = client->local;
	const unsigned int limit =
	    local->connection_class ? local->connection_class->send_queue_limit : DEFAULT_SEND_QUEUE_LIMIT;
	if (local->send_queue.length > limit)
		return end_connection(client, "Max SendQ exceeded", CLOSE_POLICY);
	dbuf_put(&local->send_queue, data, static_cast<size_t>(length));
	// A failed write ends the client inside the call.
	send_queued(client);
	return (client->flags & CLIENT_FLAG_DEAD) ? -1 : 0;
}

int websocket_handle_packet(Client *client, const char *bytes, int length)
{
	const FrameHeader h = decode_header(reinterpret_cast<const unsigned char *>(bytes), length);
	if (h.kind == HeaderKind::Incomplete)
		return 0;
	if (h.kind == HeaderKind::Violation)
		return end_connection(client, h.violation, h.status);
	if (h.payload_length == 0)
		return handle_frame(client, h, nullptr);
	// Only a run longer than the reassembler ever hands over can carry such a frame.
	if (h.payload_length > PAYLOAD_BUFFER_SIZE)
		return end_connection(client, "WebSocket packet with insane size", CLOSE_TOO_BIG);
	websocket_unmask(payload_buffer, bytes + h.header_size, static_cast<size_t>(h.payload_length), h.mask);
	return handle_frame(client, h, payload_buffer);
}

int websocket_handle_packet_ping(Client *client, const char *payload, int length)
{
	if (length > MAX_PING_PAYLOAD)
		return end_connection(client, "WebSocket: oversized PING request", CLOSE_TOO_BIG);
	if (websocket_send_pong(client, payload, length) < 0)
		return -1;
	add_fake_lag(client, PING_FAKE_LAG);
	return 0;
}

int websocket_handle_packet_pong(Client *, const char *, int)
{
	return 0;
}

void add_lf_if_needed(char **data, int *length)
{
	const int n = *length;
	if (n <= 0 || (*data)[n - 1] == '\n')
		return;
	const int m = n < MAX_LF_PAYLOAD ? n : MAX_LF_PAYLOAD;
	// memmove, not memcpy: g++ expands a bounded memcpy into a static buffer as rep movsq, whose start-up
	// costs more than decoding a whole short frame.
	memmove(lf_buffer, *data, static_cast<size_t>(m));
	lf_buffer[m] = '\n';
	lf_buffer[m + 1] = '\0';
	*data = lf_buffer;
	*length = m + 1;
}

int websocket_handle_websocket(Client *client, const char *bytes, int length)
{
	WebSocketClientState *ws = websocket_client_state(client);
	// A negative count is no chunk at all.
	if (length < 0)
		return end_connection(client, "Illegal buffer stacking/Excess flood", CLOSE_TOO_BIG);

	// A carried frame is finished first, with no more of the chunk than a frame may hold; the rest of the
	// chunk, or all of it when nothing is carried, is decoded where it lies, as the decoder only reads it.
	const char *cursor = bytes;
	int remaining = length;
	const int carried = ws->pending_len;
	if (carried > 0) {
		const int take = std::min(length, MAX_FRAME - carried);
		char work[MAX_FRAME];
		memcpy(work, ws->pending, static_cast<size_t>(carried));
		if (take > 0)
			memcpy(work + carried, bytes, static_cast<size_t>(take));
		release_pending(ws);
		const int used = next_frame(client, work, carried + take);
		if (used <= 0)
			return used < 0 ? -1 : keep_incomplete(ws, work, carried + take);
		// The carried bytes were too few for their frame, so it ends inside the chunk.
		cursor += used - carried;
		remaining -= used - carried;
	}
	release_pending(ws);
	while (remaining > 0) {
		const int used = next_frame(client, cursor, remaining);
		if (used < 0)
			return -1;
		if (used == 0)
			return keep_incomplete(ws, cursor, remaining);
		cursor += used;
		remaining -= used;
	}
	return 0;
}

int websocket_close_connection(Client *client, const char *reason, int kind)
{
	WebSocketClientState *ws = client->local ? websocket_client_state(client) : nullptr;
	if (!ws || !ws->handshake_done || ws->close_sent)
		return 0;
	uint16_t code = ws->close_code;
	if (!code && kind == CLOSE_KIND_GONE)
		return 0;
	if (!code)
		code = kind == CLOSE_KIND_NORMAL ? CLOSE_NORMAL : CLOSE_POLICY;
	char payload[2 + MAX_CLOSE_REASON];
	int length = 0;
	if (code != CLOSE_NO_STATUS) {
		payload[0] = static_cast<char>(code >> 8);
		payload[1] = static_cast<char>(code);
		length = 2;
	}
	if (!ws->close_echo && reason) {
		// A reason that is not valid UTF-8 would make the client fail the connection (RFC 6455 5.5.1).
		char repaired[sizeof payload + 1];
		if (const char *text = qrvn_utf8_make_valid(reason, repaired, sizeof repaired, 1)) {
			const size_t n = utf8_prefix(text, MAX_CLOSE_REASON);
			memcpy(payload + length, text, n);
			length += static_cast<int>(n);
		}
	}
	const char *frame = payload;
	websocket_create_packet_simple(OPCODE_CLOSE, &frame, &length);
	dbuf_put(&client->local->send_queue, frame, static_cast<size_t>(length));
	ws->close_sent = 1;
	return 0;
}

int websocket_packet_out(Client *, Client *to, Client *, char **msg, int *length)
{
	if (!to->local)
		return 0;
	WebSocketClientState *ws = websocket_client_state(to);
	if (!ws || !ws->handshake_done)
		return 0;
	// RFC 6455 5.5.1: no data frame follows the closing frame.
	if (ws->close_sent) {
		*msg = nullptr;
		*length = 0;
		return 0;
	}
	const int type = ws->type;
	if (type != WEBSOCKET_TYPE_BINARY && type != WEBSOCKET_TYPE_TEXT)
		return 0;
	if (reuse_framing(type, msg, length))
		return 0;
	const char *line = *msg;
	const int line_length = *length;
	int framed;
	const char *payload_source = line;
	if (type == WEBSOCKET_TYPE_BINARY) {
		framed = websocket_create_packet(OPCODE_BINARY, msg, length);
	} else {
		*msg = qrvn_utf8_make_valid(*msg, utf8_buffer, UTF8_BUFFER_SIZE, 1);
		*length = *msg ? static_cast<int>(strlen(*msg)) : 0;
		payload_source = *msg;
		framed = websocket_create_packet(OPCODE_TEXT, msg, length);
	}
	if (framed == 0)
		keep_framing(type, line, line_length, payload_source, *msg, *length);
	return 0;
}

int websocket_create_packet(int opcode, char **data, int *length)
{
	if (*length <= 0)
		return -1;
	const char *cursor = *data;
	const char *end = cursor + *length;
	unsigned char *out = reinterpret_cast<unsigned char *>(sendbuf);
	size_t used = 0;
	while (cursor < end) {
		const char *line_end = find_line_end(cursor, end);
		const size_t k = static_cast<size_t>(line_end - cursor);
		const size_t frame = header_size(k) + k;
		if (used + frame > SENDBUF_SIZE)
			return overflow(used, frame);
		used += put_header(out + used, opcode, k);
		memcpy(out + used, cursor, k);
		used += k;
		cursor = skip_line_ends(line_end, end);
	}
	*data = sendbuf;
	*length = static_cast<int>(used);
	return 0;
}
