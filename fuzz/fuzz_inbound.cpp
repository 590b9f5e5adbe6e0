// Fuzz target: a connection's whole inbound byte stream, cut into chunks, through the raw input hook.
#include "fuzz/harness.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

/* Input layout: an options byte, a chunk count byte, two bytes (little-endian) per chunk length, the stream. */
constexpr uint8_t OPT_REQUEST_FIRST = 0x01; // a valid upgrade request goes first, so that frames are reached often
constexpr uint8_t OPT_SMALL_SENDQ = 0x02;   // a class whose send queue limit a few pongs exceed
constexpr uint8_t OPT_TEXT_LISTENER = 0x04;
constexpr uint8_t OPT_TRUSTED_PROXY = 0x08; // the listener trusts the connecting address as its reverse proxy
constexpr uint8_t OPT_WEBREDIR = 0x10;
constexpr int KILL_AT_SHIFT = 5; // bits 5 to 7: the process_packet call (from 1) at which the host kills the client
constexpr size_t MAX_CHUNKS = 15;
// A chunk length is taken modulo this, which gives 0 to 4199 bytes.
constexpr size_t CHUNK_LENGTH_SPAN = 4200; // just past the reassembly limit, so that both sides of it are reached

constexpr const char *CONNECTING_IP = "192.0.2.1";
constexpr unsigned int SMALL_SENDQ = 300;       // the 101 response and a few pongs
constexpr unsigned int DEFAULT_SENDQ = 3000000; // the limit for a client without a class
constexpr size_t REASSEMBLY_LIMIT = 4095;       // the largest frame a client may send
constexpr size_t PING_PAYLOAD_LIMIT = 500;
constexpr size_t CONTROL_PAYLOAD_LIMIT = 125; // a close frame's payload at most (RFC 6455 5.5)
constexpr size_t REQUEST_LINE_LIMIT = 2047;   // the carried part of a request line and the new bytes together
constexpr size_t RESPONSE_BUFFER = 512;       // the key and the GUID are hashed within this, as the module does
constexpr size_t DIGEST_LENGTH = 20;          // SHA-1
constexpr size_t ACCEPT_BUFFER = 64;

constexpr const char REQUEST[] = "GET /chat HTTP/1.1\r\n"
                                 "Host: irc.example.test\r\n"
                                 "Upgrade: websocket\r\n"
                                 "Connection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                 "Sec-WebSocket-Version: 13\r\n"
                                 "\r\n";
constexpr const char GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

/* What the frame path must do with one chunk, worked out here from RFC 6455 and the module's limits. */
struct Outcome {
	int result = 0;
	std::vector<std::string> inputs; /* given to process_packet, in order */
	std::string queued;              /* pongs appended to the send queue */
	std::vector<std::string> kills;  /* reasons passed to dead_socket by the module */
	size_t pings_answered = 0;       /* each adds fake lag */
};

/* The independent reference decoder's state between chunks. */
struct FramePath {
	std::string carried;
	// Counts the bytes in the client's send queue, the 101 response included. It only grows, as
	// nothing is taken off the queue during a run.
	size_t queue_length = 0;
	size_t sendq_limit = DEFAULT_SENDQ;
	int kill_at = 0;
	int delivered = 0;
	int message = 0;        /* the opcode of a message whose final frame has not come, or 0 */
	bool line_open = false; /* bytes of that message went to the host after its last LF */
};

// Records a kill made by the module itself. A kill made by the host returns -1 without coming
// through here, so it leaves no reason in kills.
long end_connection(Outcome &out, const char *reason)
{
	out.kills.push_back(reason);
	return -1;
}

/* Strict UTF-8 (RFC 3629): no overlong form, no surrogate, nothing past U+10FFFF. */
bool valid_utf8(const std::string &text)
{
	const unsigned char *b = reinterpret_cast<const unsigned char *>(text.data());
	const size_t n = text.size();
	for (size_t i = 0; i < n;) {
		const unsigned char c = b[i];
		size_t extra = 0;
		uint32_t cp = c;
		// The lead bytes C0, C1 and F5 to FF match no range and fall through to the refusal below,
		// as does a continuation byte without a lead.
		if (c >= 0xF0 && c <= 0xF4) {
			extra = 3;
			cp = c & 0x07;
		} else if (c >= 0xE0 && c <= 0xEF) {
			extra = 2;
			cp = c & 0x0F;
		} else if (c >= 0xC2 && c <= 0xDF) {
			extra = 1;
			cp = c & 0x1F;
		} else if (c >= 0x80) {
			return false;
		}
		// A sequence cut off by the end of the text is refused: E2 82 at the end has 2 bytes left
		// and needs 2 more after the lead. This also keeps the loop below within the text.
		if (n - i <= extra)
			return false;
		for (size_t k = 1; k <= extra; k++) {
			if ((b[i + k] & 0xC0) != 0x80)
				return false;
			cp = cp << 6 | (b[i + k] & 0x3F);
		}
		// Two-byte forms need no lower bound, as C2 already starts at U+0080. E0 80 80 decodes to
		// 0 and is refused as overlong; ED A0 80 decodes to U+D800, a surrogate.
		if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
		    (cp >= 0xD800 && cp <= 0xDFFF))
			return false;
		i += extra + 1;
	}
	return true;
}

/* A data frame: a message's fragments reach the host as one line, with the LF after the final one. */
long data_frame(FramePath &path, int opcode, bool fin, const std::string &payload, long size, Outcome &out)
{
	if (opcode == 0 && !path.message)
		return end_connection(out, "WebSocket protocol violation (continuation without a message)");
	if (opcode != 0) {
		if (path.message)
			return end_connection(out,
			                      "WebSocket protocol violation (new message inside a fragmented one)");
		path.message = opcode;
	}
	// A frame that is a whole message sets the opcode just above and clears it here, so message
	// stays set only while more fragments are due.
	if (fin)
		path.message = 0;
	std::string input = payload;
	// An empty final fragment still has to end the line: "abc" without FIN and then an empty final
	// frame give the inputs "abc" and a lone LF. If the earlier fragment already ended in LF,
	// nothing more is passed on.
	if (input.empty() && fin && path.line_open)
		input = "\n";
	// A frame with nothing to pass on does not count as a delivery, so it does not move the host's
	// kill nearer, and line_open keeps its value.
	if (input.empty())
		return size;
	if (fin && input.back() != '\n')
		input += '\n';
	// Must follow the adding of the LF, and looks at the input as delivered.
	path.line_open = !fin && input.back() != '\n';
	out.inputs.push_back(input);
	// The input that the host kills on has been delivered, so it is recorded first. With kill_at 0
	// this is never equal, because the count is at least 1 here.
	if (++path.delivered == path.kill_at)
		return -1;
	return size;
}

std::string pong_frame(const std::string &payload)
{
	std::string frame(1, static_cast<char>(0x8A));
	if (payload.size() <= 125) {
		frame += static_cast<char>(payload.size());
	} else {
		// 126 announces a 16-bit length with the high byte first: 300 bytes give 01 2C. No longer
		// form is needed, as pings over 500 bytes are refused before a pong is made.
		frame += static_cast<char>(126);
		frame += static_cast<char>(payload.size() >> 8);
		frame += static_cast<char>(payload.size() & 0xFF);
	}
	return frame + payload;
}

/* The frame at the start of b: its size, 0 when it is incomplete, -1 when the connection ends. */
long decode_frame(FramePath &path, const unsigned char *b, size_t len, Outcome &out)
{
	// Four bytes are awaited even for the shortest frame, so b[2] and b[3] can be read below as an
	// extended length.
	if (len < 4)
		return 0;
	// The mask bit and the length code 127 are judged before the frame is complete, so such a
	// connection ends as soon as four bytes are there.
	if (!(b[1] & 0x80))
		return end_connection(out, "WebSocket packet not masked");
	size_t short_length = b[1] & 0x7F;
	if (short_length == 127)
		return end_connection(out, "WebSocket packet with insane size");
	// Two header bytes, four key bytes and the payload. For the code 126 this waits for 132 bytes,
	// fewer than the 134 of the smallest valid extended frame, so a too short extended length is
	// reported only once that many have come.
	if (len < short_length + 6)
		return 0;
	// Only FIN is masked off. The reserved bits stay in, so a text frame with RSV1 set gives 0x41
	// and ends as an unknown opcode.
	int opcode = b[0] & 0x7F;
	size_t payload_length = short_length;
	size_t key_at = 2;
	if (short_length == 126) {
		payload_length = static_cast<size_t>(b[2]) << 8 | b[3];
		if (payload_length < 126)
			return end_connection(out, "WebSocket protocol violation (extended payload length too short)");
		if (len < payload_length + 8)
			return 0;
		key_at = 4;
	}
	// With a 200-byte payload the extended form has its key at 4, which makes 4 + 4 + 200 = 208
	// bytes; the caller moves on by this size.
	const long size = static_cast<long>(key_at + 4 + payload_length);
	std::string payload;
	for (size_t i = 0; i < payload_length; i++)
		payload += static_cast<char>(b[key_at + 4 + i] ^ b[key_at + i % 4]);

	switch (opcode) {
	case 0:
	case 1:
	case 2:
		return data_frame(path, opcode, b[0] & 0x80, payload, size, out);
	case 8:
		// Each close frame ends the connection; the order of the checks decides which reason is
		// given when several apply.
		if (!(b[0] & 0x80))
			return end_connection(out, "WebSocket protocol violation (fragmented close frame)");
		if (payload_length > CONTROL_PAYLOAD_LIMIT)
			return end_connection(out, "WebSocket protocol violation (close frame over 125 bytes)");
		// The first two bytes are the status code and not part of the reason text, so only what
		// follows must be UTF-8. A payload of one byte passes.
		if (payload_length > 2 && !valid_utf8(payload.substr(2)))
			return end_connection(out, "WebSocket: close reason is not valid UTF-8");
		return end_connection(out, "Connection closed");
	case 9: {
		if (payload_length > PING_PAYLOAD_LIMIT)
			return end_connection(out, "WebSocket: oversized PING request");
		// The queue is measured before the pong is added, so one pong may take it over the limit.
		// With a limit of 300 and 290 bytes queued, a 100-byte ping is still answered and makes
		// 392; the next ping ends the connection.
		if (path.queue_length > path.sendq_limit)
			return end_connection(out, "Max SendQ exceeded");
		std::string pong = pong_frame(payload);
		out.queued += pong;
		path.queue_length += pong.size();
		out.pings_answered++;
		return size;
	}
	case 10:
		return size;
	default:
		return end_connection(out, "WebSocket: Unknown opcode");
	}
}

// Decodes the carried bytes and the new chunk as one run, frame by frame, until the run is used
// up, an incomplete frame is left to carry, or the connection ends. Inputs and pongs from frames
// before the end stay in the outcome.
Outcome expect_chunk(FramePath &path, const std::string &chunk)
{
	Outcome out;
	std::string run = path.carried + chunk;
	path.carried.clear();
	const unsigned char *bytes = reinterpret_cast<const unsigned char *>(run.data());
	size_t at = 0;
	for (;;) {
		// A frame is at most REASSEMBLY_LIMIT bytes: that many that hold no whole frame end the connection.
		const size_t left = run.size() - at;
		// The window hides everything past 4095 bytes, so a longer frame looks incomplete and is
		// refused on the next line. The largest payload that passes is 4095 - 8 = 4087 bytes.
		long r = decode_frame(path, bytes + at, left < REASSEMBLY_LIMIT ? left : REASSEMBLY_LIMIT, out);
		if (r == 0 && left >= REASSEMBLY_LIMIT)
			r = end_connection(out, "Illegal buffer stacking/Excess flood");
		if (r < 0) {
			out.result = -1;
			return out;
		}
		if (r == 0) {
			path.carried = run.substr(at);
			return out;
		}
		at += static_cast<size_t>(r);
		if (at == run.size())
			return out;
	}
}

// Needs at least the two leading bytes. The length list stops early when the input runs out, and
// stream bytes that no length covers become one last chunk.
std::vector<std::string> cut_chunks(const uint8_t *data, size_t size, bool request_first)
{
	std::vector<std::string> chunks;
	if (request_first)
		chunks.emplace_back(REQUEST);
	size_t count = data[1] % (MAX_CHUNKS + 1);
	size_t at = 2;
	std::vector<size_t> lengths;
	// The bytes 10 27 (hex) read as 10000, and modulo 4200 that is a chunk of 1600 bytes.
	for (size_t i = 0; i < count && at + 2 <= size; i++, at += 2)
		lengths.push_back((data[at] | static_cast<size_t>(data[at + 1]) << 8) % CHUNK_LENGTH_SPAN);
	const char *stream = reinterpret_cast<const char *>(data + at);
	size_t left = size - at;
	for (size_t length : lengths) {
		// Once the stream is used up, the remaining lengths give empty chunks, so the hook is also
		// called with a length of 0.
		size_t n = length < left ? length : left;
		chunks.emplace_back(stream, n);
		stream += n;
		left -= n;
	}
	if (left > 0)
		chunks.emplace_back(stream, left);
	return chunks;
}

// Uses the host's own SHA-1 and Base64 functions, so it checks what is hashed and how the result
// is placed, not the hash itself. A long key is cut here, so that key and GUID together fill at
// most 511 bytes.
std::string expected_accept(const char *key)
{
	char text[RESPONSE_BUFFER];
	snprintf(text, sizeof text, "%s%s", key, GUID);
	unsigned char digest[DIGEST_LENGTH];
	sha1hash_binary(digest, text, strlen(text));
	char accept[ACCEPT_BUFFER];
	b64_encode(digest, sizeof digest, accept, sizeof accept);
	return accept;
}

// Must run before any frame is handled: it compares the whole send queue, and a pong would no
// longer match.
void check_response(Client *client, const WebSocketClientState *ws)
{
	fuzz::require(ws->key != nullptr, "a handshake answered without a key");
	fuzz::require(ws->pending == nullptr && ws->pending_len == 0, "the frame path starts with bytes carried over");
	fuzz::require(ws->type == WEBSOCKET_TYPE_BINARY || ws->type == WEBSOCKET_TYPE_TEXT, "a framing type of 0");
	fuzz::require(!ws->protocol || !strcmp(ws->protocol, "binary.ircv3.net") ||
	                  !strcmp(ws->protocol, "text.ircv3.net"),
	              "a subprotocol that was not one of the two");
	std::string response = fakehost::queued(client);
	std::string expected = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
	                       "Upgrade\r\nSec-WebSocket-Accept: " +
	                       expected_accept(ws->key) + "\r\n";
	if (ws->protocol)
		expected += std::string("Sec-WebSocket-Protocol: ") + ws->protocol + "\r\n";
	expected += "\r\n";
	fuzz::require(response == expected, "the 101 response differs from the one RFC 6455 gives for the key");
}

void check_handshake_pending(const WebSocketClientState *ws)
{
	if (!ws->pending)
		return;
	size_t block = fuzz::block_size(ws->pending);
	fuzz::require(block > 0, "pending is not a heap block");
	// During the handshake pending is text without a length of its own, so the search for the NUL
	// is bounded by the block and a missing one is reported without reading past it.
	size_t text = strnlen(ws->pending, block);
	fuzz::require(text < block, "the carried request line is not NUL-terminated within its block");
	fuzz::require(text <= REQUEST_LINE_LIMIT, "the carried request line is longer than a line may be");
}

// In the frame phase pending holds raw bytes counted by pending_len, with no NUL after them. They
// must equal what the reference decoder carried over.
void check_frame_pending(const WebSocketClientState *ws, const FramePath &path)
{
	if (ws->pending_len == 0) {
		fuzz::require(ws->pending == nullptr, "pending is kept while pending_len is 0");
		fuzz::require(path.carried.empty(), "the start of an incomplete frame was dropped");
		return;
	}
	fuzz::require(ws->pending_len > 0 && static_cast<size_t>(ws->pending_len) <= REASSEMBLY_LIMIT,
	              "pending_len out of 1..4095");
	fuzz::require(ws->pending != nullptr, "pending_len set without a block");
	fuzz::require(fuzz::block_size(ws->pending) == static_cast<size_t>(ws->pending_len),
	              "pending is not a block of exactly pending_len bytes");
	fuzz::require(path.carried == std::string(ws->pending, static_cast<size_t>(ws->pending_len)),
	              "pending does not hold the start of the incomplete frame");
}

/* A proxied client has the forwarded address everywhere; the secure mode survives only a proxy's https. */
void check_proxied(Client *client, const WebSocketClientState *ws)
{
	if (ws->forwarded) {
		fuzz::require(is_valid_ip(client->ip), "a forwarded address that is no address");
		// Compares only as much as the field can hold before its NUL, so an address shortened to
		// fit still passes.
		fuzz::require(!strncmp(client->local->address_text, client->ip, sizeof client->local->address_text - 1),
		              "address_text differs from the forwarded address");
	} else {
		fuzz::require(!strcmp(client->ip, CONNECTING_IP), "the address changed without a Forwarded header");
	}
	fuzz::require(ws->secure == 0 || (ws->forwarded && ws->secure == 1), "secure set without a proxy's https");
	// The mode is set by hand so that the hook has something to remove. With a forwarded address
	// and secure 0 it must be gone afterwards; without a forwarded address it must stay.
	client->user_modes |= UMODE_SECURE;
	fuzz::require(websocket_secure_connect(client) == 0, "the secure-connect hook's result is not 0");
	const bool kept = (client->user_modes & UMODE_SECURE) == UMODE_SECURE;
	fuzz::require(kept == (!ws->forwarded || ws->secure),
	              "the secure mode kept or removed against the proxy's word");
}

// The recorder gathers over the whole input, so these counts mark where the records of one chunk
// begin.
struct Before {
	size_t inputs, kills, lags;
	std::string queued;
};

void check_outcome(Client *client, const Before &before, const Outcome &expected, int result)
{
	const fakehost::Recorder &rec = fakehost::recorder();
	if (result != expected.result)
		fprintf(stderr, "result %d, expected %d\n", result, expected.result);
	fuzz::require(result == expected.result, "the frame path's result differs from the reference decoder's");

	std::vector<std::string> inputs;
	for (size_t i = before.inputs; i < rec.inputs.size(); i++) {
		fuzz::require(rec.inputs[i].killsafely == 1, "process_packet without killsafely 1");
		inputs.push_back(rec.inputs[i].bytes);
	}
	if (inputs != expected.inputs) {
		for (const auto &input : inputs)
			fprintf(stderr, "given:    %s\n", printable(input).c_str());
		for (const auto &input : expected.inputs)
			fprintf(stderr, "expected: %s\n", printable(input).c_str());
	}
	fuzz::require(inputs == expected.inputs, "the IRC input differs from the unmasked payloads of the stream");

	std::vector<std::string> kills;
	for (size_t i = before.kills; i < rec.kills.size(); i++)
		kills.push_back(rec.kills[i].reason);
	if (kills != expected.kills) {
		for (const auto &kill : kills)
			fprintf(stderr, "killed:   %s\n", kill.c_str());
		for (const auto &kill : expected.kills)
			fprintf(stderr, "expected: %s\n", kill.c_str());
	}
	fuzz::require(kills == expected.kills, "the kills differ from the reference decoder's");

	std::string queued = fakehost::queued(client);
	// Has to come before the substr below, which would throw if the queue had become shorter.
	fuzz::require(queued.compare(0, before.queued.size(), before.queued) == 0, "queued bytes were changed");
	fuzz::require(queued.substr(before.queued.size()) == expected.queued, "the pongs differ from the pings");
	fuzz::require(rec.fake_lag.size() - before.lags == expected.pings_answered, "fake lag not added once per ping");
	for (size_t i = before.lags; i < rec.fake_lag.size(); i++)
		fuzz::require(rec.fake_lag[i].second == 1000, "the fake lag of a ping is not 1000");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	const uint8_t options = data[0];
	const std::vector<std::string> chunks = cut_chunks(data, size, options & OPT_REQUEST_FIRST);

	load_module();
	fakehost::Recorder &rec = fakehost::recorder();
	if (options & OPT_WEBREDIR)
		rec.loaded_modules.push_back("webredir");
	const unsigned int sendq_limit = (options & OPT_SMALL_SENDQ) ? SMALL_SENDQ : 0;
	fakehost::ClientPtr owner = fakehost::make_client(
	    (options & OPT_TEXT_LISTENER) ? WEBSOCKET_TYPE_TEXT : WEBSOCKET_TYPE_BINARY, CONNECTING_IP, sendq_limit);
	Client *client = owner.get();
	if (options & OPT_TRUSTED_PROXY)
		client->local->listener->websocket_forward = our_strdup(CONNECTING_IP);

	// Shifting leaves 0 to 7; 0 means that the host never kills the client, as deliveries are
	// counted from 1.
	const int kill_at = options >> KILL_AT_SHIFT;
	int delivered = 0;
	// Plays a host that kills the client while handling its input. It sets the dead flag without a
	// dead_socket record, which is why the reference expects a result of -1 and no reason. Later
	// frames of the same chunk must then not be delivered.
	rec.on_process_packet = [&](Client *who, const std::string &) {
		fuzz::require(who == client, "process_packet for another client");
		fuzz::require(!(client->flags & CLIENT_FLAG_DEAD), "process_packet on a killed client");
		if (++delivered == kill_at) {
			client->flags |= CLIENT_FLAG_DEAD;
			fakehost::recorder().process_packet_result = 0;
		}
	};

	FramePath path;
	// A limit of 0 stands for a client without a class, to which the default applies.
	path.sendq_limit = sendq_limit ? sendq_limit : DEFAULT_SENDQ;
	path.kill_at = kill_at;
	bool frames = false;
	for (const std::string &chunk : chunks) {
		const Before before{rec.inputs.size(), rec.kills.size(), rec.fake_lag.size(), fakehost::queued(client)};
		Outcome expected;
		// The expectation is worked out only for chunks after the handshake; before that the
		// reference decoder stays unused and its state empty.
		if (frames)
			expected = expect_chunk(path, chunk);

		int length = static_cast<int>(chunk.size());
		const int result = websocket_packet_in(client, chunk.data(), &length);
		fuzz::require(length == static_cast<int>(chunk.size()), "the raw input hook changed the length");
		WebSocketClientState *ws = websocket_client_state(client);
		if (result == 1) {
			fuzz::require(ws == nullptr, "a chunk of a WebSocket client left to the host as IRC");
			// The chunk was left to the host, so its bytes are counted here by hand and the next
			// call sees a connection that has already had input.
			client->local->input_counter += chunk.size();
			continue;
		}
		fuzz::require(result == 0 || result == -1, "a raw input result other than 1, 0 and -1");
		fuzz::require(ws != nullptr, "a chunk consumed from a client without a state");
		const bool dead = client->flags & CLIENT_FLAG_DEAD;
		fuzz::require((result == -1) == dead, "the result does not tell whether the client was killed");
		fuzz::require(rec.kills.size() - before.kills <= 1, "a client killed twice");
		if (rec.kills.size() > before.kills)
			fuzz::require(!rec.calls.empty() && rec.calls.back() == "dead_socket",
			              "a host call after the kill");

		if (frames) {
			check_outcome(client, before, expected, result);
		} else {
			fuzz::require(rec.inputs.empty(), "IRC input before the handshake was answered");
			check_handshake_pending(ws);
		}
		// Stops before another chunk is given to a dead client.
		if (dead)
			break;
		// Switches only after this chunk has been checked as part of the handshake, so frames are
		// expected from the next chunk on. The queue length is taken from the client because the
		// 101 response already counts towards the limit.
		if (!frames && ws->handshake_done) {
			frames = true;
			check_response(client, ws);
			check_proxied(client, ws);
			path.queue_length = client->local->send_queue.length;
		}
		if (frames)
			check_frame_pending(ws, path);
	}
	return 0;
}
