// Outbound line framing: every line the host sends a WebSocket client becomes one frame of its own.
#include "websocket/websocket.h"

#include <bit>
#include <stdlib.h>
#include <string.h>

namespace
{

// All frames of one outgoing chunk; the host's lines are far shorter, so a chunk of many lines fits.
constexpr size_t SENDBUF_SIZE = 16384;
// The repaired text of a chunk, which the host sends a line at a time, up to HOST_LINE_MAX bytes. Each byte
// that is not UTF-8 becomes the three bytes of U+FFFD, so the buffer holds as much as one frame in sendbuf
// carries: only a line that would grow past that is cut, at a character, and it is still framed.
constexpr size_t UTF8_BUFFER_SIZE = SENDBUF_SIZE - WEBSOCKET_MAX_HEADER + 1;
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
	unsigned char header[WEBSOCKET_MAX_HEADER];
	char line[KEPT_LINE_SIZE];
};

char sendbuf[SENDBUF_SIZE];
char utf8_buffer[UTF8_BUFFER_SIZE];
FramedLine last_framed;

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
	const size_t header = websocket_header_size(kept.payload_length);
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
	const size_t payload = f[1] == WEBSOCKET_LENGTH_16BIT ? (static_cast<size_t>(f[2]) << 8) | f[3] : f[1];
	const size_t header = websocket_header_size(payload);
	if (header + payload != static_cast<size_t>(frames_length))
		return;
	memcpy(kept.header, frames, header);
	memcpy(kept.line, line, static_cast<size_t>(line_length));
	kept.line_length = static_cast<size_t>(line_length);
	kept.payload_length = payload;
	kept.type = type;
}

} // namespace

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
		framed = websocket_create_packet(WEBSOCKET_OPCODE_BINARY, msg, length);
	} else {
		*msg = qrvn_utf8_make_valid(*msg, utf8_buffer, UTF8_BUFFER_SIZE, 1);
		*length = *msg ? static_cast<int>(strlen(*msg)) : 0;
		payload_source = *msg;
		framed = websocket_create_packet(WEBSOCKET_OPCODE_TEXT, msg, length);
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
		const size_t frame = websocket_header_size(k) + k;
		if (used + frame > SENDBUF_SIZE)
			return overflow(used, frame);
		used += websocket_put_header(out + used, opcode, k);
		memcpy(out + used, cursor, k);
		used += k;
		cursor = skip_line_ends(line_end, end);
	}
	*data = sendbuf;
	*length = static_cast<int>(used);
	return 0;
}
