// Framing of a client's frames: the frame decoder, inbound reassembly, control frames, pong and closing.
#include "websocket/websocket.h"

#include <algorithm>
#include <stdlib.h>
#include <string.h>

namespace
{

constexpr unsigned char FIN = 0x80;
constexpr unsigned char MASK_BIT = 0x80;
constexpr int LENGTH_64BIT = 127; // RFC 6455 5.2: a 64-bit length follows; never accepted

// Control frames are tiny; the buffer only has to hold the largest payload a caller may pass.
constexpr int SIMPLE_FRAME_BUFFER_SIZE = 8192;
// Room for the 4-byte header of the 16-bit form, and another 4 bytes kept spare.
constexpr unsigned int MAX_SIMPLE_PAYLOAD = SIMPLE_FRAME_BUFFER_SIZE - 2 * WEBSOCKET_MAX_HEADER;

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

char simple_frame_buffer[SIMPLE_FRAME_BUFFER_SIZE];
char payload_buffer[PAYLOAD_BUFFER_SIZE];
char lf_buffer[LF_BUFFER_SIZE];

// Status codes of a closing frame (RFC 6455 7.4.1).
constexpr uint16_t CLOSE_NORMAL = 1000;
constexpr uint16_t CLOSE_PROTOCOL_ERROR = 1002;
constexpr uint16_t CLOSE_NO_STATUS = 1005; // never sent: the client's close frame carried no status
constexpr uint16_t CLOSE_INVALID_DATA = 1007;
constexpr uint16_t CLOSE_POLICY = 1008;
constexpr uint16_t CLOSE_TOO_BIG = 1009;
// A control frame's payload is at most 125 bytes (RFC 6455 5.5), two of them the status.
constexpr size_t MAX_CLOSE_REASON = WEBSOCKET_MAX_SHORT_LENGTH - 2;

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

// A close reason must be valid UTF-8 (RFC 6455 5.5.1). No character's bytes hold a NUL, so each run between
// NULs is judged by itself; the host's check works on NUL-terminated text.
bool valid_utf8(const char *bytes, size_t n)
{
	char text[MAX_CLOSE_REASON + 1];
	memcpy(text, bytes, n);
	text[n] = '\0';
	char unused[1];
	for (size_t start = 0; start < n; start += strlen(text + start) + 1) {
		if (qrvn_utf8_make_valid(text + start, unused, sizeof unused, 1) != text + start)
			return false;
	}
	return true;
}

// A close frame breaks the rules of control frames (RFC 6455 5.5) when it is fragmented or longer than 125
// bytes, and of its payload (5.5.1, 8.1) when its reason is not UTF-8; such a frame is failed, not echoed.
int close_violation(Client *client, const char *payload, int length, bool fin)
{
	if (!fin)
		return end_connection(client, "WebSocket protocol violation (fragmented close frame)",
		                      CLOSE_PROTOCOL_ERROR);
	if (length > WEBSOCKET_MAX_SHORT_LENGTH)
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
	if (short_length == WEBSOCKET_LENGTH_16BIT) {
		h.payload_length = (frame[2] << 8) | frame[3];
		if (h.payload_length < WEBSOCKET_LENGTH_16BIT)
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
// starts before that one's final frame (RFC 6455 5.4). Text and binary bytes reach the host alike, whatever
// their encoding, as a plain IRC client's do.
int handle_data(Client *client, const FrameHeader &h, char *payload)
{
	WebSocketClientState *ws = websocket_client_state(client);
	if (h.opcode == WEBSOCKET_OPCODE_CONTINUATION && !ws->message_opcode)
		return end_connection(client, "WebSocket protocol violation (continuation without a message)",
		                      CLOSE_PROTOCOL_ERROR);
	if (h.opcode != WEBSOCKET_OPCODE_CONTINUATION) {
		if (ws->message_opcode)
			return end_connection(client,
			                      "WebSocket protocol violation (new message inside a fragmented one)",
			                      CLOSE_PROTOCOL_ERROR);
		ws->message_opcode = static_cast<uint8_t>(h.opcode);
	}
	const int length = h.payload_length;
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
	case WEBSOCKET_OPCODE_CONTINUATION:
	case WEBSOCKET_OPCODE_TEXT:
	case WEBSOCKET_OPCODE_BINARY:
		return handle_data(client, h, payload);
	case WEBSOCKET_OPCODE_CLOSE:
		return close_requested(client, payload, length, h.fin);
	case WEBSOCKET_OPCODE_PING:
		return websocket_handle_packet_ping(client, payload, length) < 0 ? -1 : frame_size;
	case WEBSOCKET_OPCODE_PONG:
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

} // namespace

size_t websocket_header_size(size_t n)
{
	return n <= WEBSOCKET_MAX_SHORT_LENGTH ? 2 : WEBSOCKET_MAX_HEADER;
}

size_t websocket_put_header(unsigned char *out, int opcode, size_t n)
{
	out[0] = static_cast<unsigned char>(opcode | FIN);
	if (n <= WEBSOCKET_MAX_SHORT_LENGTH) {
		out[1] = static_cast<unsigned char>(n);
	} else {
		out[1] = WEBSOCKET_LENGTH_16BIT;
		out[2] = static_cast<unsigned char>(n >> 8);
		out[3] = static_cast<unsigned char>(n);
	}
	return websocket_header_size(n);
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
	const size_t header = websocket_put_header(out, opcode, n);
	if (n > 0)
		memcpy(out + header, *data, n);
	*length = static_cast<int>(header + n);
	*data = simple_frame_buffer;
	return 0;
}

int websocket_send_pong(Client *client, const char *data, int length)
{
	if (websocket_create_packet_simple(WEBSOCKET_OPCODE_PONG, &data, &length) < 0)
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
	websocket_create_packet_simple(WEBSOCKET_OPCODE_CLOSE, &frame, &length);
	dbuf_put(&client->local->send_queue, frame, static_cast<size_t>(length));
	ws->close_sent = 1;
	return 0;
}
