// Fuzz target: chunks of IRC output through the raw output hook, for binary and text clients.
#include "fuzz/harness.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

constexpr size_t SENDBUF_SIZE = 16384; // the module's frame buffer for one chunk
constexpr size_t MAX_HEADER_SIZE = 4;  // a server frame's header in the 16-bit length form
// The repair buffer the module hands the host: as much as one frame in the frame buffer carries.
constexpr size_t UTF8_BUFFER_SIZE = SENDBUF_SIZE - MAX_HEADER_SIZE + 1;
constexpr int UTF8_STRICT = 1;
constexpr size_t SHORT_LENGTH_MAX = 125;
constexpr uint8_t FIN = 0x80;

struct Frame {
	int opcode;
	std::string payload;
};

bool line_end(char c)
{
	return c == '\r' || c == '\n';
}

/* The lines a chunk without NUL bytes must become: one empty frame for leading line ends, then every run
 * of bytes between line ends. */
std::vector<std::string> expected_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t at = 0;
	if (!text.empty() && line_end(text[0]))
		lines.emplace_back();
	while (at < text.size()) {
		while (at < text.size() && line_end(text[at]))
			at++;
		size_t start = at;
		while (at < text.size() && !line_end(text[at]))
			at++;
		if (at > start)
			lines.push_back(text.substr(start, at - start));
	}
	return lines;
}

size_t frame_size(size_t line)
{
	return line + (line <= SHORT_LENGTH_MAX ? 2 : 4);
}

/* Splits the bytes into server frames, checking the form RFC 6455 (5.2) asks of a server and the shortest
 * length form. */
std::vector<Frame> decode_frames(const char *bytes, int length)
{
	fuzz::require(length > 0 && static_cast<size_t>(length) <= SENDBUF_SIZE, "framed output of a bad length");
	const unsigned char *b = reinterpret_cast<const unsigned char *>(bytes);
	std::vector<Frame> frames;
	size_t at = 0;
	const size_t n = static_cast<size_t>(length);
	while (at < n) {
		fuzz::require(n - at >= 2, "a frame header cut off");
		fuzz::require(b[at] & FIN, "a frame without FIN");
		fuzz::require((b[at] & 0x70) == 0, "a frame with an RSV bit");
		fuzz::require(!(b[at + 1] & 0x80), "a server frame with the MASK bit");
		size_t payload = b[at + 1] & 0x7F;
		fuzz::require(payload != 127, "the 64-bit length form");
		size_t header = 2;
		if (payload == 126) {
			fuzz::require(n - at >= 4, "a 16-bit length cut off");
			payload = static_cast<size_t>(b[at + 2]) << 8 | b[at + 3];
			fuzz::require(payload > SHORT_LENGTH_MAX, "the 16-bit form for a length that fits 7 bits");
			header = 4;
		}
		fuzz::require(n - at - header >= payload, "a frame's payload cut off");
		frames.push_back({b[at] & 0x0F, std::string(bytes + at + header, payload)});
		at += header + payload;
	}
	return frames;
}

void check_frames(const std::vector<Frame> &frames, int opcode, const std::vector<std::string> &lines)
{
	fuzz::require(frames.size() == lines.size(), "not one frame per line");
	for (size_t i = 0; i < frames.size(); i++) {
		fuzz::require(frames[i].opcode == opcode, "a frame of the wrong opcode for the client's type");
		if (frames[i].payload != lines[i]) {
			fprintf(stderr, "frame %zu: %s\nline  %zu: %s\n", i, printable(frames[i].payload).c_str(), i,
			        printable(lines[i]).c_str());
		}
		fuzz::require(frames[i].payload == lines[i], "a frame does not hold its line");
	}
}

/* The overflow is logged once with the sizes of the frame that did not fit. */
void check_overflow_log(size_t logs_before, const std::vector<std::string> &lines)
{
	const auto &logs = fakehost::recorder().logs;
	fuzz::require(logs.size() == logs_before + 1, "an overflow not logged once");
	const fakehost::LogEvent &event = logs.back();
	fuzz::require(event.event == "BUG_WEBSOCKET_OVERFLOW" && event.level == 3000 &&
	                  event.subsystem == "websocket" && event.client == nullptr,
	              "the overflow event is not BUG_WEBSOCKET_OVERFLOW at 3000 for no client");
	size_t used = 0;
	size_t single = 0;
	for (const auto &line : lines) {
		single = frame_size(line.size());
		if (used + single > SENDBUF_SIZE)
			break;
		used += single;
	}
	std::string message =
	    "[BUG] [websocket] Overflow prevented in websocket_create_packet(): " + std::to_string(used) + " + " +
	    std::to_string(single) + " > " + std::to_string(SENDBUF_SIZE);
	if (event.message != message)
		fprintf(stderr, "logged:   %s\nexpected: %s\n", event.message.c_str(), message.c_str());
	fuzz::require(event.message == message, "the overflow event gives the wrong sizes");
}

size_t total_size(const std::vector<std::string> &lines)
{
	size_t total = 0;
	for (const auto &line : lines)
		total += frame_size(line.size());
	return total;
}

/* A chunk that holds NUL bytes has no single right framing (the host never sends one), but the writer must
 * stay sound: every frame is a run of the chunk's bytes free of CR, LF and NUL, taken in order. */
void check_nul_chunk(const std::vector<Frame> &frames, int opcode, const std::string &chunk)
{
	size_t at = 0;
	for (size_t i = 0; i < frames.size(); i++) {
		fuzz::require(frames[i].opcode == opcode, "a frame of the wrong opcode for the client's type");
		const std::string &payload = frames[i].payload;
		fuzz::require(payload.find_first_of(std::string("\r\n\0", 3)) == std::string::npos,
		              "a frame holding a line end or a NUL");
		if (payload.empty()) {
			fuzz::require(i == 0, "an empty frame after the first");
			continue;
		}
		size_t found = chunk.find(payload, at);
		fuzz::require(found != std::string::npos, "a frame that is not a line of the chunk, in order");
		at = found + payload.size();
	}
}

void run_client(const std::string &chunk, int type)
{
	fakehost::ClientPtr owner = fakehost::make_client(type);
	Client *client = owner.get();
	auto *ws = static_cast<WebSocketClientState *>(safe_alloc(sizeof(WebSocketClientState)));
	ws->handshake_done = 1;
	ws->type = type;
	client->data_slots[websocket_md->slot] = ws;

	/* The host's chunks are NUL-terminated; the text repair reads up to the NUL. */
	std::vector<char> buffer(chunk.begin(), chunk.end());
	buffer.push_back('\0');
	char *msg = buffer.data();
	int length = static_cast<int>(chunk.size());
	const size_t logs_before = fakehost::recorder().logs.size();
	fuzz::require(websocket_packet_out(nullptr, client, client, &msg, &length) == 0,
	              "the output hook's result is not 0");

	std::string text = chunk;
	int opcode = 2;
	if (type == WEBSOCKET_TYPE_TEXT) {
		char repaired[UTF8_BUFFER_SIZE];
		text = qrvn_utf8_make_valid(buffer.data(), repaired, sizeof repaired, UTF8_STRICT);
		opcode = 1;
	}
	const bool has_nul = text.find('\0') != std::string::npos;
	const std::vector<std::string> lines = expected_lines(text);
	const bool fits = !text.empty() && total_size(lines) <= SENDBUF_SIZE;

	const bool unframed = static_cast<size_t>(length) == text.size() && msg != nullptr &&
	                      memcmp(msg, text.data(), text.size()) == 0 &&
	                      (type == WEBSOCKET_TYPE_TEXT || msg == buffer.data());
	if (has_nul) {
		if (!unframed)
			check_nul_chunk(decode_frames(msg, length), opcode, text);
		return;
	}
	if (!fits) {
		fuzz::require(unframed, "an unframed chunk is not left as it was (repaired, for a text client)");
		if (!text.empty())
			check_overflow_log(logs_before, lines);
		else
			fuzz::require(fakehost::recorder().logs.size() == logs_before, "an empty chunk logged");
		return;
	}
	fuzz::require(msg != buffer.data(), "a chunk that fits was not framed");
	check_frames(decode_frames(msg, length), opcode, lines);
	fuzz::require(static_cast<size_t>(length) == total_size(lines), "framed output longer than its frames");
}

/* Chunks that must pass untouched: a client before its 101 response, and a client of another server. */
void run_unframed(const std::string &chunk)
{
	std::vector<char> buffer(chunk.begin(), chunk.end());
	buffer.push_back('\0');
	fakehost::ClientPtr owner = fakehost::make_client(WEBSOCKET_TYPE_TEXT);
	auto *ws = static_cast<WebSocketClientState *>(safe_alloc(sizeof(WebSocketClientState)));
	ws->type = WEBSOCKET_TYPE_TEXT;
	owner->data_slots[websocket_md->slot] = ws;
	fakehost::ClientPtr remote = fakehost::make_remote_client();
	for (Client *client : {owner.get(), remote.get()}) {
		char *msg = buffer.data();
		int length = static_cast<int>(chunk.size());
		fuzz::require(websocket_packet_out(nullptr, client, client, &msg, &length) == 0,
		              "the output hook's result is not 0");
		fuzz::require(msg == buffer.data() && length == static_cast<int>(chunk.size()),
		              "a chunk for a client without a finished handshake was changed");
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	load_module();
	const std::string chunk(reinterpret_cast<const char *>(data), size);
	run_client(chunk, WEBSOCKET_TYPE_BINARY);
	run_client(chunk, WEBSOCKET_TYPE_TEXT);
	run_unframed(chunk);
	return 0;
}
