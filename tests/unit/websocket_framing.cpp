// Tests of framing a client's frames: control frames and pong, the frame decoder, inbound reassembly, closing.
#include "tests/unit/runner.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <optional>

using fakehost::recorder;

namespace
{

const std::string RFC_KEY = unhex("37fa213d"); // the masking key of the examples in RFC 6455 5.7

/* A client frame: the given first byte, the shortest length form, the key, the payload masked bytewise. */
std::string masked(int first, const std::string &payload, const std::string &key = RFC_KEY)
{
	std::string out(1, static_cast<char>(first));
	const size_t n = payload.size();
	if (n <= 125) {
		out += static_cast<char>(0x80 | n);
	} else {
		out += static_cast<char>(0x80 | 126);
		out += static_cast<char>(n >> 8);
		out += static_cast<char>(n & 0xff);
	}
	out += key;
	for (size_t i = 0; i < n; i++)
		out += static_cast<char>(payload[i] ^ key[i % 4]);
	return out;
}

std::vector<std::string> kill_reasons()
{
	std::vector<std::string> out;
	for (const auto &kill : recorder().kills)
		out.push_back(kill.reason);
	return out;
}

std::vector<std::string> input_bytes()
{
	std::vector<std::string> out;
	for (const auto &input : recorder().inputs)
		out.push_back(input.bytes);
	return out;
}

std::vector<std::string> printable_all(const std::vector<std::string> &all)
{
	std::vector<std::string> out;
	for (const auto &bytes : all)
		out.push_back(printable(bytes));
	return out;
}

struct Outcome {
	int result = 0;
	std::vector<std::string> kills;
	std::vector<std::string> inputs;
	std::string queued;
	std::string kept; /* the carried bytes of an incomplete frame */
};

/* A script of the fake host for one delivery, set after the module is loaded. */
using Script = std::function<void()>;

/* Delivers the chunks through the raw input hook of a fresh client until one ends the connection. */
Outcome deliver(const Chunks &chunks, int type, const Script &script)
{
	load_module();
	if (script)
		script();
	auto client = framing_client(type);
	Outcome out;
	for (const auto &chunk : chunks) {
		int length = static_cast<int>(chunk.size());
		out.result = websocket_packet_in(client.get(), chunk.data(), &length);
		if (out.result < 0)
			break;
	}
	out.kills = kill_reasons();
	out.inputs = input_bytes();
	out.queued = fakehost::queued(client.get());
	const WebSocketClientState *ws = websocket_client_state(client.get());
	EXPECT_EQ(ws->pending == nullptr, ws->pending_len == 0);
	if (ws->pending_len > 0)
		out.kept.assign(ws->pending, static_cast<size_t>(ws->pending_len));
	return out;
}

/* Every chunking of the stream, for both framing types, gives the same outcome. */
void expect_every_delivery(const std::string &stream, const Outcome &expected, const Script &script = {})
{
	for (int type : {WEBSOCKET_TYPE_TEXT, WEBSOCKET_TYPE_BINARY}) {
		for (const Chunks &chunks : chunkings(stream)) {
			SCOPED_TRACE(testing::Message() << "type " << type << ", " << chunks.size() << " chunks, first "
			                                << chunks[0].size() << " bytes");
			Outcome got = deliver(chunks, type, script);
			ASSERT_EQ(got.result, expected.result);
			ASSERT_EQ(got.kills, expected.kills);
			ASSERT_EQ(printable_all(got.inputs), printable_all(expected.inputs));
			ASSERT_EQ(printable(got.queued), printable(expected.queued));
			// A killed client is gone; what it still carries no longer matters.
			if (expected.result >= 0) {
				ASSERT_EQ(printable(got.kept), printable(expected.kept));
			}
		}
	}
}

struct DecodeCase {
	const char *name;
	std::string frame; /* the run handed to the decoder */
	int result;        /* of websocket_handle_packet on the whole run */
	const char *kill;  /* reason, or null */
	std::vector<std::string> inputs;
	std::string pong;
};

const std::vector<DecodeCase> &decode_cases()
{
	static const std::vector<DecodeCase> cases = {
	    // RFC 6455 5.7: a single-frame masked text message "Hello".
	    {"masked text", unhex("81 85 37fa213d 7f9f4d5158"), 11, nullptr, {"Hello\n"}, ""},
	    // The same frame one byte short.
	    {"masked text one byte short", unhex("81 85 37fa213d 7f9f4d51"), 0, nullptr, {}, ""},
	    // RFC 6455 5.7: a single-frame unmasked text message "Hello".
	    {"unmasked text", unhex("81 05 48656c6c6f"), -1, "WebSocket packet not masked", {}, ""},
	    // Three bytes of an unmasked frame: too few to look at.
	    {"three unmasked bytes", unhex("81 05 48"), 0, nullptr, {}, ""},
	    // Masked binary frame claiming a 64-bit length.
	    {"64-bit length", unhex("82 ff 0000"), -1, "WebSocket packet with insane size", {}, ""},
	    // Unmasked binary frame claiming a 64-bit length.
	    {"unmasked 64-bit length", unhex("82 7f 0000"), -1, "WebSocket packet not masked", {}, ""},
	    // 16-bit length 125, zero key, 123 payload bytes: one byte before the length is checked.
	    {"16-bit length 125 before 132 bytes", unhex("82 fe 007d 00000000") + filler(123), 0, nullptr, {}, ""},
	    // 16-bit length 125, zero key, 124 payload bytes: 132 bytes in all.
	    {"16-bit length 125",
	     unhex("82 fe 007d 00000000") + filler(124),
	     -1,
	     "WebSocket protocol violation (extended payload length too short)",
	     {},
	     ""},
	    // Text frame, 16-bit length 126 (the smallest allowed), RFC key.
	    {"16-bit length 126", masked(0x81, filler(126)), 134, nullptr, {filler(126) + "\n"}, ""},
	    // Text frame, 125 payload bytes in the 7-bit form.
	    {"7-bit length 125", masked(0x81, filler(125)), 131, nullptr, {filler(125) + "\n"}, ""},
	    // Empty text, binary and continuation frames, zero key.
	    {"empty text", unhex("81 80 00000000"), 6, nullptr, {}, ""},
	    {"empty binary", unhex("82 80 00000000"), 6, nullptr, {}, ""},
	    // An empty continuation, zero key, and a continuation "lo" with the RFC key, with no message begun.
	    {"empty continuation without a message",
	     unhex("80 80 00000000"),
	     -1,
	     "WebSocket protocol violation (continuation without a message)",
	     {},
	     ""},
	    {"continuation without a message",
	     masked(0x80, "lo"),
	     -1,
	     "WebSocket protocol violation (continuation without a message)",
	     {},
	     ""},
	    // Text "PING x", zero key: the host gets an LF added.
	    {"text without LF", unhex("81 86 00000000 50494e472078"), 12, nullptr, {"PING x\n"}, ""},
	    // Text "PING x" CR LF, zero key: passed as it is.
	    {"text with CR LF", unhex("81 88 00000000 50494e4720780d0a"), 14, nullptr, {"PING x\r\n"}, ""},
	    // Text "PING x" CR, zero key: the LF goes after the CR.
	    {"text ending in CR", unhex("81 87 00000000 50494e4720780d"), 13, nullptr, {"PING x\r\n"}, ""},
	    // Text "NICK a" CR LF "USER b" CR LF: two lines, one piece.
	    {"two lines in one payload",
	     masked(0x81, "NICK a\r\nUSER b\r\n"),
	     22,
	     nullptr,
	     {"NICK a\r\nUSER b\r\n"},
	     ""},
	    // Binary frame with bytes FF 00 FE, zero key: bytes pass as they are, NUL included.
	    {"binary bytes", unhex("82 83 00000000 ff00fe"), 9, nullptr, {std::string("\xff\x00\xfe\n", 4)}, ""},
	    // RFC 6455 5.7: first fragment "Hel" (FIN clear), masked with the RFC key: the line goes on.
	    {"text with FIN clear", masked(0x01, "Hel"), 9, nullptr, {"Hel"}, ""},
	    // Text "caf" and a Latin-1 e-acute; "caf" and the first byte of a UTF-8 e-acute; an overlong slash;
	    // a surrogate; a code point past U+10FFFF: text bytes reach the host as they are, whatever their
	    // encoding, as a plain IRC client's do.
	    {"text in Latin-1", masked(0x81, "caf\xe9"), 10, nullptr, {"caf\xe9\n"}, ""},
	    {"text cut in a character", masked(0x81, "caf\xc3"), 10, nullptr, {"caf\xc3\n"}, ""},
	    {"text overlong", masked(0x81, "\xc0\xaf"), 8, nullptr, {"\xc0\xaf\n"}, ""},
	    {"text surrogate", masked(0x81, "\xed\xa0\x80"), 9, nullptr, {"\xed\xa0\x80\n"}, ""},
	    {"text past U+10FFFF", masked(0x81, "\xf4\x90\x80\x80"), 10, nullptr, {"\xf4\x90\x80\x80\n"}, ""},
	    // Text "caf" C3 A9 (e-acute): valid UTF-8, passed as it is too.
	    {"text in UTF-8", masked(0x81, "caf\xc3\xa9"), 11, nullptr, {"caf\xc3\xa9\n"}, ""},
	    // Binary "caf" and a Latin-1 e-acute: binary data is not text.
	    {"binary in Latin-1", masked(0x82, "caf\xe9"), 10, nullptr, {"caf\xe9\n"}, ""},
	    // Text frame with RSV1 set.
	    {"RSV1 set", unhex("c1 81 00000000 41"), -1, "WebSocket: Unknown opcode", {}, ""},
	    // Empty text frame with RSV3 set.
	    {"RSV3 set, empty", unhex("91 80 00000000"), -1, "WebSocket: Unknown opcode", {}, ""},
	    // Reserved data opcode 3 and reserved control opcodes 11 and 15.
	    {"opcode 3", unhex("83 81 00000000 41"), -1, "WebSocket: Unknown opcode", {}, ""},
	    {"opcode 11, empty", unhex("8b 80 00000000"), -1, "WebSocket: Unknown opcode", {}, ""},
	    {"opcode 15", unhex("8f 81 00000000 41"), -1, "WebSocket: Unknown opcode", {}, ""},
	    // Empty ping, zero key.
	    {"empty ping", unhex("89 80 00000000"), 6, nullptr, {}, unhex("8a 00")},
	    // Ping "abc" with key 01 02 03 04.
	    {"ping abc", unhex("89 83 01020304 606060"), 9, nullptr, {}, unhex("8a 03 616263")},
	    {"ping of 500 bytes", masked(0x89, filler(500)), 508, nullptr, {}, unhex("8a 7e 01f4") + filler(500)},
	    {"ping of 501 bytes", masked(0x89, filler(501)), -1, "WebSocket: oversized PING request", {}, ""},
	    // Empty pong, zero key.
	    {"empty pong", unhex("8a 80 00000000"), 6, nullptr, {}, ""},
	    // RFC 6455 5.7: a masked pong "Hello".
	    {"pong Hello", unhex("8a 85 37fa213d 7f9f4d5158"), 11, nullptr, {}, ""},
	    // Close with status 1000, zero key: the answer waits for the host to close the connection.
	    {"close with status", unhex("88 82 00000000 03e8"), -1, "Connection closed", {}, ""},
	    // Empty close, zero key.
	    {"empty close", unhex("88 80 00000000"), -1, "Connection closed", {}, ""},
	    // Close 1000 with FIN clear, zero key: a control frame must not be fragmented.
	    {"close with FIN clear",
	     unhex("08 82 00000000 03e8"),
	     -1,
	     "WebSocket protocol violation (fragmented close frame)",
	     {},
	     ""},
	    // Close 1000 and 124 reason bytes in the 16-bit form: over the 125 bytes of a control frame.
	    {"close of 126 bytes",
	     masked(0x88, unhex("03e8") + filler(124)),
	     -1,
	     "WebSocket protocol violation (close frame over 125 bytes)",
	     {},
	     ""},
	    // Close 1000 "caf" and a Latin-1 e-acute: the reason is not UTF-8.
	    {"close reason not UTF-8",
	     masked(0x88, unhex("03e8") + "caf\xe9"),
	     -1,
	     "WebSocket: close reason is not valid UTF-8",
	     {},
	     ""},
	    // Ping "abc" with FIN clear, key 01 02 03 04: answered as any ping.
	    {"ping with FIN clear", unhex("09 83 01020304 606060"), 9, nullptr, {}, unhex("8a 03 616263")},
	    // Text frames of every payload length around the word and block sizes of the unmasking.
	    {"payload 7", masked(0x81, filler(7)), 13, nullptr, {filler(7) + "\n"}, ""},
	    {"payload 33", masked(0x81, filler(33, 'A')), 39, nullptr, {filler(33, 'A') + "\n"}, ""},
	    {"payload 71", masked(0x82, filler(71)), 77, nullptr, {filler(71) + "\n"}, ""},
	    // The largest frame a client can send: 4087 payload bytes, 4095 in all.
	    {"payload 4087", masked(0x81, filler(4087)), 4095, nullptr, {filler(4087) + "\n"}, ""},
	};
	return cases;
}

} // namespace

TEST(FrameDecoder, ResultOfOneRun)
{
	for (const auto &c : decode_cases()) {
		SCOPED_TRACE(c.name);
		load_module();
		auto client = framing_client(WEBSOCKET_TYPE_TEXT);
		EXPECT_EQ(websocket_handle_packet(client.get(), c.frame.data(), static_cast<int>(c.frame.size())),
		          c.result);
		EXPECT_EQ(kill_reasons(), c.kill ? std::vector<std::string>{c.kill} : std::vector<std::string>{});
		EXPECT_EQ(printable_all(input_bytes()), printable_all(c.inputs));
		EXPECT_EQ(printable(fakehost::queued(client.get())), printable(c.pong));
		for (const auto &input : recorder().inputs)
			EXPECT_EQ(input.killsafely, 1);
	}
}

TEST(FrameDecoder, FrameSizeIsReportedWhenMoreFollows)
{
	load_module();
	auto client = framing_client(WEBSOCKET_TYPE_BINARY);
	std::string run = unhex("81 85 37fa213d 7f9f4d5158") + unhex("82 85"); // "Hello", then a frame's start
	EXPECT_EQ(websocket_handle_packet(client.get(), run.data(), static_cast<int>(run.size())), 11);
	EXPECT_EQ(input_bytes(), std::vector<std::string>{"Hello\n"});
}

TEST(FrameDecoder, EveryDeliveryOfAFrameGivesTheSameOutcome)
{
	for (const auto &c : decode_cases()) {
		SCOPED_TRACE(c.name);
		Outcome expected;
		expected.result = c.kill ? -1 : 0;
		if (c.kill)
			expected.kills = {c.kill};
		expected.inputs = c.inputs;
		expected.queued = c.pong;
		if (c.result == 0)
			expected.kept = c.frame;
		expect_every_delivery(c.frame, expected);
	}
}

TEST(FrameDecoder, AnsweredPingAddsFakeLag)
{
	load_module();
	auto client = framing_client(WEBSOCKET_TYPE_TEXT);
	std::string ping = unhex("89 83 01020304 606060"); // ping "abc", key 01 02 03 04
	websocket_handle_packet(client.get(), ping.data(), static_cast<int>(ping.size()));
	ASSERT_EQ(recorder().fake_lag.size(), 1u);
	EXPECT_EQ(recorder().fake_lag[0].first, client.get());
	EXPECT_EQ(recorder().fake_lag[0].second, 1000);
	EXPECT_EQ(recorder().calls, (std::vector<std::string>{"dbuf_put", "send_queued", "add_fake_lag"}));
}

TEST(FrameDecoder, PingOverTheSendQueueLimitKillsWithoutLag)
{
	load_module();
	auto client = framing_client(WEBSOCKET_TYPE_TEXT, 100);
	client->local->send_queue.length = 101;
	std::string ping = unhex("89 80 00000000"); // empty ping, zero key
	EXPECT_EQ(websocket_handle_packet(client.get(), ping.data(), static_cast<int>(ping.size())), -1);
	EXPECT_EQ(kill_reasons(), std::vector<std::string>{"Max SendQ exceeded"});
	EXPECT_TRUE(recorder().fake_lag.empty());
	EXPECT_EQ(fakehost::queued(client.get()), "");
}

TEST(FrameDecoder, ClientKilledWhileProcessingEndsTheRun)
{
	// Text "Hello", RFC key, twice.
	const std::string stream = unhex("81 85 37fa213d 7f9f4d5158 81 85 37fa213d 7f9f4d5158");
	load_module();
	auto client = framing_client(WEBSOCKET_TYPE_TEXT);
	recorder().process_packet_result = 0;
	EXPECT_EQ(websocket_handle_websocket(client.get(), stream.data(), static_cast<int>(stream.size())), -1);
	EXPECT_EQ(input_bytes(), std::vector<std::string>{"Hello\n"});
	EXPECT_TRUE(recorder().kills.empty());
	EXPECT_EQ(websocket_client_state(client.get())->pending, nullptr);
}

TEST(FrameDecoder, HostCallThatEndsTheClientStopsTheDecoder)
{
	// Ping "abc" with key 01 02 03 04; text "Hello" with the RFC key.
	const std::string ping = unhex("89 83 01020304 606060");
	const std::string hello = unhex("81 85 37fa213d 7f9f4d5158");
	const std::string pong = unhex("8a 03 616263");
	const Script write_fails = [] {
		recorder().on_send_queued = [](Client *c) { dead_socket(c, "Write error: Broken pipe"); };
	};
	// The host's contract says 0 for a client killed in its input; a client ended without that is still dead.
	const Script input_kills_quietly = [] {
		recorder().on_process_packet = [](Client *c, const std::string &) { dead_socket(c, "Excess Flood"); };
	};
	struct Case {
		const char *name;
		std::string stream;
		Script script;
		std::string kill;
		std::vector<std::string> inputs;
		std::string queued;
	};
	const std::vector<Case> cases = {
	    {"pong write fails, then a ping", ping + ping, write_fails, "Write error: Broken pipe", {}, pong},
	    {"pong write fails, then text", ping + hello, write_fails, "Write error: Broken pipe", {}, pong},
	    {"input ends the client, then a ping", hello + ping, input_kills_quietly, "Excess Flood", {"Hello\n"}, ""},
	    {"input ends the client, then text", hello + hello, input_kills_quietly, "Excess Flood", {"Hello\n"}, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Outcome expected;
		expected.result = -1;
		expected.kills = {c.kill};
		expected.inputs = c.inputs;
		expected.queued = c.queued;
		expect_every_delivery(c.stream, expected, c.script);
		load_module();
		c.script();
		auto client = framing_client(WEBSOCKET_TYPE_TEXT);
		EXPECT_EQ(websocket_handle_websocket(client.get(), c.stream.data(), static_cast<int>(c.stream.size())),
		          -1);
		EXPECT_TRUE(recorder().fake_lag.empty());
	}
}

TEST(FrameDecoder, RunLongerThanTheJoinLimit)
{
	struct Case {
		const char *name;
		std::string payload;
		int result;
		std::vector<std::string> inputs;
	};
	const std::string fits = filler(8191) + "\n";
	const std::vector<Case> cases = {
	    {"payload that fills payload_buffer", fits, 8200, {fits}},
	    {"one byte more", filler(8193), -1, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		auto client = framing_client(WEBSOCKET_TYPE_BINARY);
		std::string frame = masked(0x82, c.payload);
		EXPECT_EQ(websocket_handle_packet(client.get(), frame.data(), static_cast<int>(frame.size())),
		          c.result);
		EXPECT_EQ(input_bytes(), c.inputs);
		EXPECT_EQ(kill_reasons(), c.result < 0 ? std::vector<std::string>{"WebSocket packet with insane size"}
		                                       : std::vector<std::string>{});
	}
}

TEST(FrameDecoder, UnmaskMatchesTheBytewiseRuleAtAnyLengthAndAlignment)
{
	const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
	std::string src;
	for (int i = 0; i < 4200; i++)
		src += static_cast<char>(i * 7 + 3);
	for (size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 31, 32, 33, 39, 40, 63, 64, 65, 100, 512, 4087, 4095}) {
		for (size_t offset : {0, 1, 3}) {
			SCOPED_TRACE(testing::Message() << n << " bytes at offset " << offset);
			std::string expected(n, '\0');
			for (size_t i = 0; i < n; i++)
				expected[i] = static_cast<char>(src[offset + i] ^ key[i % 4]);
			std::string dst(n + 10, '\x55');
			websocket_unmask(dst.data() + 5, src.data() + offset, n, key);
			EXPECT_EQ(dst.substr(0, 5), std::string(5, '\x55'));
			EXPECT_EQ(dst.substr(5, n), expected);
			EXPECT_EQ(dst.substr(5 + n), std::string(5, '\x55'));
		}
	}
}

TEST(AddLf, Table)
{
	struct Case {
		const char *name;
		std::string payload;
		int length;
		std::optional<std::string> redirected; /* the new payload, or none when left where it is */
	};
	const std::vector<Case> cases = {
	    {"empty", "", 0, std::nullopt},
	    {"negative length", "abc", -1, std::nullopt},
	    {"ends in LF", "abc\n", 4, std::nullopt},
	    {"ends in CR LF", "abc\r\n", 5, std::nullopt},
	    {"no line end", "abc", 3, "abc\n"},
	    {"ends in CR", "abc\r", 4, "abc\r\n"},
	    {"LF inside only", "a\nb", 3, "a\nb\n"},
	    {"4094 bytes", filler(4094), 4094, filler(4094) + "\n"},
	    {"4095 bytes are cut to 4094", filler(4095), 4095, filler(4094) + "\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string payload = c.payload;
		char *data = payload.data();
		int length = c.length;
		add_lf_if_needed(&data, &length);
		if (!c.redirected) {
			EXPECT_EQ(data, payload.data());
			EXPECT_EQ(length, c.length);
			continue;
		}
		EXPECT_NE(data, payload.data());
		ASSERT_EQ(length, static_cast<int>(c.redirected->size()));
		EXPECT_EQ(std::string(data, static_cast<size_t>(length)), *c.redirected);
		EXPECT_EQ(data[length], '\0');
		EXPECT_EQ(payload, c.payload);
	}
}

namespace
{

struct ReassemblyCase {
	const char *name;
	std::string stream;
	Outcome expected;
};

const std::vector<ReassemblyCase> &reassembly_cases()
{
	// Text "Hello" and binary "ab" with the RFC key, empty ping and close with zero keys.
	static const std::string hello = unhex("81 85 37fa213d 7f9f4d5158");
	static const std::string ab = masked(0x82, "ab");
	static const std::string ping = unhex("89 80 00000000");
	static const std::string close = unhex("88 80 00000000");
	static const std::string big = masked(0x81, filler(4000));
	static const std::vector<ReassemblyCase> cases = {
	    {"two whole frames", hello + ab, {0, {}, {"Hello\n", "ab\n"}, "", ""}},
	    {"ends inside the third frame",
	     hello + ab + hello.substr(0, 7),
	     {0, {}, {"Hello\n", "ab\n"}, "", hello.substr(0, 7)}},
	    {"ping between data frames", hello + ping + ab, {0, {}, {"Hello\n", "ab\n"}, unhex("8a 00"), ""}},
	    {"close at the second of three", hello + close + ab, {-1, {"Connection closed"}, {"Hello\n"}, "", ""}},
	    // RFC 6455 5.7: "Hel" with FIN clear, then the continuation "lo".
	    // The host joins a message's fragments: the LF comes after the final one.
	    {"fragments are one line", masked(0x01, "Hel") + masked(0x80, "lo"), {0, {}, {"Hel", "lo\n"}, "", ""}},
	    {"three fragments of binary",
	     masked(0x02, "ab") + masked(0x00, "cd") + masked(0x80, "ef\r\n"),
	     {0, {}, {"ab", "cd", "ef\r\n"}, "", ""}},
	    {"ping between fragments",
	     masked(0x01, "PING :a") + ping + masked(0x80, "b"),
	     {0, {}, {"PING :a", "b\n"}, unhex("8a 00"), ""}},
	    {"empty final fragment ends the line",
	     masked(0x01, "Hel") + masked(0x80, ""),
	     {0, {}, {"Hel", "\n"}, "", ""}},
	    {"empty fragments", masked(0x01, "") + masked(0x00, "") + masked(0x80, ""), {0, {}, {}, "", ""}},
	    {"empty final fragment after an LF",
	     masked(0x01, "Hel\n") + masked(0x00, "") + masked(0x80, ""),
	     {0, {}, {"Hel\n"}, "", ""}},
	    {"message after a fragmented one",
	     masked(0x01, "Hel") + masked(0x80, "lo") + ab,
	     {0, {}, {"Hel", "lo\n", "ab\n"}, "", ""}},
	    {"new message inside a fragmented one",
	     masked(0x01, "Hel") + hello,
	     {-1, {"WebSocket protocol violation (new message inside a fragmented one)"}, {"Hel"}, "", ""}},
	    {"continuation after the final fragment",
	     masked(0x01, "Hel") + masked(0x80, "lo") + masked(0x80, "!"),
	     {-1, {"WebSocket protocol violation (continuation without a message)"}, {"Hel", "lo\n"}, "", ""}},
	    // A text message's bytes reach the host as they come, whatever their encoding: e-acute (C3 A9) cut
	    // between frames, a character left unfinished at the final frame, a lone continuation byte in a later
	    // frame, a surrogate cut between frames.
	    {"character cut between fragments",
	     masked(0x01, "caf\xc3") + masked(0x80, "\xa9"),
	     {0, {}, {"caf\xc3", "\xa9\n"}, "", ""}},
	    {"character unfinished at the final fragment",
	     masked(0x01, "caf\xc3") + masked(0x80, ""),
	     {0, {}, {"caf\xc3", "\n"}, "", ""}},
	    {"continuation byte after a finished character",
	     masked(0x01, "caf\xc3\xa9") + masked(0x80, "\xa9"),
	     {0, {}, {"caf\xc3\xa9", "\xa9\n"}, "", ""}},
	    {"surrogate cut between fragments",
	     masked(0x01, "\xed") + masked(0x80, "\xa0\x80"),
	     {0, {}, {"\xed", "\xa0\x80\n"}, "", ""}},
	    // A binary message between a text message's fragments is a new message, not a continuation.
	    {"binary frame inside a fragmented text",
	     masked(0x01, "caf\xc3") + masked(0x82, "\xa9"),
	     {-1, {"WebSocket protocol violation (new message inside a fragmented one)"}, {"caf\xc3"}, "", ""}},
	    {"4095 bytes joined",
	     big + masked(0x82, filler(81)),
	     {0, {}, {filler(4000) + "\n", filler(81) + "\n"}, "", ""}},
	    // 100, 4000 and 200 bytes: more than a frame may hold, in whole frames.
	    {"three frames of 4300 bytes",
	     masked(0x81, filler(94)) + masked(0x81, filler(3992)) + masked(0x82, filler(192)),
	     {0, {}, {filler(94) + "\n", filler(3992) + "\n", filler(192) + "\n"}, "", ""}},
	    {"one 4096-byte frame",
	     masked(0x82, filler(4088)),
	     {-1, {"Illegal buffer stacking/Excess flood"}, {}, "", ""}},
	};
	return cases;
}

} // namespace

TEST(Reassembly, EveryDeliveryOfAStreamGivesTheSameOutcome)
{
	for (const auto &c : reassembly_cases()) {
		SCOPED_TRACE(c.name);
		expect_every_delivery(c.stream, c.expected);
	}
}

/* The stream cut into pieces of n bytes, as the host hands a WebSocket connection's reads to the module. */
Chunks pieces(const std::string &stream, size_t n)
{
	Chunks out;
	for (size_t at = 0; at < stream.size(); at += n)
		out.push_back(stream.substr(at, n));
	return out;
}

TEST(Reassembly, FrameLimitHoldsWhereverTheReadsCutTheFrames)
{
	const std::string largest = masked(0x82, filler(4087));    // 4095 bytes, the largest frame
	const std::string too_large = masked(0x82, filler(4088));  // 4096 bytes
	const std::string before = masked(0x81, filler(94));       // 100 bytes
	const std::string frame_4000 = masked(0x81, filler(3992)); // 4000 bytes
	const std::string after = masked(0x81, filler(192, 'A'));  // 200 bytes
	const std::string small = masked(0x89, "p");               // ping "p": 7 bytes
	const Outcome stacking{-1, {"Illegal buffer stacking/Excess flood"}, {}, "", ""};
	struct Case {
		const char *name;
		Chunks chunks;
		Outcome expected;
	};
	const std::vector<Case> cases = {
	    {"4000 carried, then the rest of the largest frame and more",
	     {largest.substr(0, 4000), largest.substr(4000) + small.substr(0, 1)},
	     {0, {}, {filler(4087) + "\n"}, "", small.substr(0, 1)}},
	    {"4000 carried, then 96 more bytes of a frame one byte too large",
	     {too_large.substr(0, 4000), too_large.substr(4000)},
	     stacking},
	    {"one chunk of 4300 bytes of whole frames",
	     {before + frame_4000 + after},
	     {0, {}, {filler(94) + "\n", filler(3992) + "\n", filler(192, 'A') + "\n"}, "", ""}},
	    // The host's pieces leave 3996 bytes of the 4000-byte frame carried when the next piece comes.
	    {"a 4000-byte frame after a 100-byte one, in pieces of 1024 bytes",
	     pieces(before + frame_4000 + after, 1024),
	     {0, {}, {filler(94) + "\n", filler(3992) + "\n", filler(192, 'A') + "\n"}, "", ""}},
	    {"a frame one byte too large in pieces of 1024 bytes",
	     pieces(small + too_large, 1024),
	     {-1, {"Illegal buffer stacking/Excess flood"}, {}, unhex("8a 01 70"), ""}},
	    {"a frame one byte too large in one chunk", {too_large}, stacking},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (int type : {WEBSOCKET_TYPE_TEXT, WEBSOCKET_TYPE_BINARY}) {
			const Outcome got = deliver(c.chunks, type, {});
			EXPECT_EQ(got.result, c.expected.result);
			EXPECT_EQ(got.kills, c.expected.kills);
			EXPECT_EQ(printable_all(got.inputs), printable_all(c.expected.inputs));
			EXPECT_EQ(printable(got.queued), printable(c.expected.queued));
			if (c.expected.result >= 0) {
				EXPECT_EQ(printable(got.kept), printable(c.expected.kept));
			}
		}
	}
}

TEST(Reassembly, EmptyChunkKeepsNothing)
{
	load_module();
	auto client = framing_client(WEBSOCKET_TYPE_TEXT);
	EXPECT_EQ(websocket_handle_websocket(client.get(), "", 0), 0);
	EXPECT_EQ(websocket_client_state(client.get())->pending, nullptr);
	EXPECT_EQ(websocket_client_state(client.get())->pending_len, 0);
	EXPECT_TRUE(recorder().calls.empty());
}

TEST(Reassembly, NegativeCountEndsTheConnectionWithoutCopying)
{
	load_module();
	auto client = framing_client(WEBSOCKET_TYPE_TEXT);
	const std::string start = unhex("81 85 37"); // the start of a masked text frame
	ASSERT_EQ(websocket_handle_websocket(client.get(), start.data(), 3), 0);
	EXPECT_EQ(websocket_handle_websocket(client.get(), "xy", -1), -1);
	EXPECT_EQ(kill_reasons(), std::vector<std::string>{"Illegal buffer stacking/Excess flood"});
	EXPECT_EQ(websocket_client_state(client.get())->pending_len, 3);
}

TEST(Reassembly, BlockLeftByTheHandshakeIsReleasedUnread)
{
	load_module();
	auto client = framing_client(WEBSOCKET_TYPE_TEXT);
	WebSocketClientState *ws = websocket_client_state(client.get());
	ws->pending = our_strdup("\x81\x85"); // would be taken as a frame's start if it were read
	const std::string frame = unhex("81 85 37fa213d 7f9f4d5158"); // text "Hello", RFC key
	EXPECT_EQ(websocket_handle_websocket(client.get(), frame.data(), static_cast<int>(frame.size())), 0);
	EXPECT_EQ(input_bytes(), std::vector<std::string>{"Hello\n"});
	EXPECT_EQ(ws->pending, nullptr);
}

namespace
{

/* The host's close hooks for the client with this reason and kind, as the host runs them. */
void run_close_hook(Client *client, const char *reason, int kind)
{
	auto hook = reinterpret_cast<int (*)(Client *, const char *, int)>(
	    reinterpret_cast<void (*)(void)>(fakehost::hook_handler(HOOKTYPE_CLOSE_CONNECTION)));
	ASSERT_NE(hook, nullptr);
	EXPECT_EQ(hook(client, reason, kind), 0);
}

struct CloseCase {
	const char *name;
	std::string stream;     /* client frames read before the connection ends */
	std::string host_kill;  /* the host's kill reason, or empty: before the stream, or during its IRC input */
	bool kill_during_input; /* the host kills while it processes the stream's payload */
	int kind;               /* what the host tells the hook */
	std::string frame;      /* the closing frame queued by the hook, or empty for none */
};

std::string close_frame(const std::string &status_hex, const std::string &reason)
{
	std::string payload = unhex(status_hex) + reason;
	return std::string(1, '\x88') + static_cast<char>(payload.size()) + payload;
}

const std::vector<CloseCase> &close_cases()
{
	const std::string long_reason = "Quit: " + filler(200);
	// 122 ASCII bytes and a two-byte e-acute that would end at byte 124.
	const std::string cut_in_character = "Quit: " + filler(116) + "\xc3\xa9 tail";
	static const std::vector<CloseCase> cases = {
	    // Close 1000, zero key: the status comes back, the reason does not.
	    {"client close 1000", unhex("88 82 00000000 03e8"), "", false, CLOSE_KIND_POLICY, unhex("88 02 03e8")},
	    // Close 1001 "bye" with the RFC key.
	    {"client close 1001 with a reason", masked(0x88, unhex("03e9") + "bye"), "", false, CLOSE_KIND_POLICY,
	     unhex("88 02 03e9")},
	    // Close 4000 and 3000, private and registered ranges, zero key.
	    {"client close 4000", unhex("88 82 00000000 0fa0"), "", false, CLOSE_KIND_POLICY, unhex("88 02 0fa0")},
	    {"client close 3000", unhex("88 82 00000000 0bb8"), "", false, CLOSE_KIND_POLICY, unhex("88 02 0bb8")},
	    // Empty close, zero key: an empty closing frame answers it.
	    {"client close without status", unhex("88 80 00000000"), "", false, CLOSE_KIND_POLICY, unhex("88 00")},
	    // A one-byte close payload, and statuses no endpoint may send (1005, 1006, 999, 5000): 1002.
	    {"client close of one byte", unhex("88 81 00000000 03"), "", false, CLOSE_KIND_POLICY, unhex("88 02 03ea")},
	    {"client close 1005", unhex("88 82 00000000 03ed"), "", false, CLOSE_KIND_POLICY, unhex("88 02 03ea")},
	    {"client close 1006", unhex("88 82 00000000 03ee"), "", false, CLOSE_KIND_POLICY, unhex("88 02 03ea")},
	    {"client close 999", unhex("88 82 00000000 03e7"), "", false, CLOSE_KIND_POLICY, unhex("88 02 03ea")},
	    {"client close 5000", unhex("88 82 00000000 1388"), "", false, CLOSE_KIND_POLICY, unhex("88 02 03ea")},
	    // Close 1000 and a 123-byte reason, the longest control frame: echoed.
	    {"client close of 125 bytes", masked(0x88, unhex("03e8") + filler(123)), "", false, CLOSE_KIND_POLICY,
	     unhex("88 02 03e8")},
	    // Close 1000 with valid UTF-8 reasons: e-acute as C3 A9; a NUL between two letters.
	    {"client close with a UTF-8 reason", masked(0x88, unhex("03e8") + "caf\xc3\xa9"), "", false,
	     CLOSE_KIND_POLICY, unhex("88 02 03e8")},
	    {"client close with a NUL in the reason", masked(0x88, unhex("03e8") + std::string("a\0b", 3)), "", false,
	     CLOSE_KIND_POLICY, unhex("88 02 03e8")},
	    // Control frame rules: a fragmented close, a close over 125 bytes: 1002 with the kill reason.
	    {"client close with FIN clear", unhex("08 82 00000000 03e8"), "", false, CLOSE_KIND_POLICY,
	     close_frame("03ea", "WebSocket protocol violation (fragmented close frame)")},
	    {"client close of 126 bytes", masked(0x88, unhex("03e8") + filler(124)), "", false, CLOSE_KIND_POLICY,
	     close_frame("03ea", "WebSocket protocol violation (close frame over 125 bytes)")},
	    // Reasons that are not UTF-8: Latin-1 e-acute, a cut two-byte character, an overlong slash, a NUL and
	    // then a lone continuation byte: 1007 with the kill reason.
	    {"client close reason in Latin-1", masked(0x88, unhex("03e8") + "caf\xe9"), "", false, CLOSE_KIND_POLICY,
	     close_frame("03ef", "WebSocket: close reason is not valid UTF-8")},
	    {"client close reason cut in a character", masked(0x88, unhex("03e8") + "caf\xc3"), "", false,
	     CLOSE_KIND_POLICY, close_frame("03ef", "WebSocket: close reason is not valid UTF-8")},
	    {"client close reason overlong", masked(0x88, unhex("03e8") + "\xc0\xaf"), "", false, CLOSE_KIND_POLICY,
	     close_frame("03ef", "WebSocket: close reason is not valid UTF-8")},
	    {"client close reason bad after a NUL", masked(0x88, unhex("03e8") + std::string("a\0\x80", 3)), "", false,
	     CLOSE_KIND_POLICY, close_frame("03ef", "WebSocket: close reason is not valid UTF-8")},
	    // Framing violations: 1002 with the kill reason.
	    {"continuation without a message", masked(0x80, "lo"), "", false, CLOSE_KIND_POLICY,
	     close_frame("03ea", "WebSocket protocol violation (continuation without a message)")},
	    {"new message inside a fragmented one", masked(0x01, "Hel") + masked(0x81, "lo"), "", false,
	     CLOSE_KIND_POLICY,
	     close_frame("03ea", "WebSocket protocol violation (new message inside a fragmented one)")},
	    {"unmasked frame", unhex("81 05 48656c6c6f"), "", false, CLOSE_KIND_POLICY,
	     close_frame("03ea", "WebSocket packet not masked")},
	    {"unknown opcode", unhex("83 81 00000000 41"), "", false, CLOSE_KIND_POLICY,
	     close_frame("03ea", "WebSocket: Unknown opcode")},
	    {"16-bit length below 126", unhex("82 fe 007d 00000000") + filler(124), "", false, CLOSE_KIND_POLICY,
	     close_frame("03ea", "WebSocket protocol violation (extended payload length too short)")},
	    // Frames too large: 1009 with the kill reason.
	    {"64-bit length", unhex("82 ff 0000"), "", false, CLOSE_KIND_POLICY,
	     close_frame("03f1", "WebSocket packet with insane size")},
	    {"ping of 501 bytes", masked(0x89, filler(501)), "", false, CLOSE_KIND_POLICY,
	     close_frame("03f1", "WebSocket: oversized PING request")},
	    {"frame of 4096 bytes", masked(0x82, filler(4088)), "", false, CLOSE_KIND_POLICY,
	     close_frame("03f1", "Illegal buffer stacking/Excess flood")},
	    // The host's ends: 1000 for a normal one, 1008 for policy, nothing when the peer is gone.
	    {"QUIT", "", "Quit: bye", false, CLOSE_KIND_NORMAL, close_frame("03e8", "Quit: bye")},
	    {"shutdown", "", "Server shutting down", false, CLOSE_KIND_NORMAL,
	     close_frame("03e8", "Server shutting down")},
	    {"ping timeout", "", "Ping timeout: 180 seconds", false, CLOSE_KIND_POLICY,
	     close_frame("03f0", "Ping timeout: 180 seconds")},
	    {"peer gone", "", "Connection closed", false, CLOSE_KIND_GONE, ""},
	    // Text "Hello", RFC key, whose IRC input makes the host kill for flooding.
	    {"host kill during input", unhex("81 85 37fa213d 7f9f4d5158"), "Excess Flood", true, CLOSE_KIND_POLICY,
	     close_frame("03f0", "Excess Flood")},
	    // Killed by the host first, then an unmasked frame: the first end's reason and status stand.
	    {"module kill after the host's", unhex("81 05 48656c6c6f"), "Max SendQ exceeded", false, CLOSE_KIND_POLICY,
	     close_frame("03f0", "Max SendQ exceeded")},
	    // Reasons cut to 123 bytes, at a character boundary; invalid UTF-8 repaired to U+FFFD.
	    {"long reason", "", long_reason, false, CLOSE_KIND_NORMAL, close_frame("03e8", long_reason.substr(0, 123))},
	    {"cut inside a character", "", cut_in_character, false, CLOSE_KIND_NORMAL,
	     close_frame("03e8", cut_in_character.substr(0, 122))},
	    {"invalid UTF-8 in the reason", "", "Quit: caf\xe9", false, CLOSE_KIND_NORMAL,
	     close_frame("03e8", "Quit: caf\xef\xbf\xbd")},
	};
	return cases;
}

} // namespace

TEST(ClosingHandshake, ClosingFrameAfterEveryEnd)
{
	for (int type : {WEBSOCKET_TYPE_TEXT, WEBSOCKET_TYPE_BINARY}) {
		for (const auto &c : close_cases()) {
			SCOPED_TRACE(testing::Message() << c.name << ", type " << type);
			load_module();
			auto client = framing_client(type);
			if (!c.host_kill.empty() && c.kill_during_input) {
				recorder().on_process_packet = [&](Client *who, const std::string &) {
					dead_socket(who, c.host_kill.c_str());
				};
				recorder().process_packet_result = 0;
			} else if (!c.host_kill.empty())
				dead_socket(client.get(), c.host_kill.c_str());
			if (!c.stream.empty()) {
				int length = static_cast<int>(c.stream.size());
				EXPECT_EQ(websocket_packet_in(client.get(), c.stream.data(), &length), -1);
			}
			// The host keeps the reason of the first kill and hands it to the hook.
			ASSERT_FALSE(recorder().kills.empty());
			const std::string reason = recorder().kills[0].reason;
			const size_t before = fakehost::queued(client.get()).size();
			run_close_hook(client.get(), reason.c_str(), c.kind);
			EXPECT_EQ(printable(fakehost::queued(client.get()).substr(before)), printable(c.frame));

			// Nothing follows a closing frame: no second one, no data frame.
			const size_t after = fakehost::queued(client.get()).size();
			run_close_hook(client.get(), reason.c_str(), c.kind);
			EXPECT_EQ(fakehost::queued(client.get()).size(), after);
			std::string line = "PRIVMSG #a :late\r\n";
			char *msg = line.data();
			int length = static_cast<int>(line.size());
			EXPECT_EQ(websocket_packet_out(nullptr, client.get(), nullptr, &msg, &length), 0);
			if (c.frame.empty()) {
				EXPECT_EQ(printable(std::string(msg, static_cast<size_t>(length))),
				          printable(unhex(type == WEBSOCKET_TYPE_TEXT ? "81 10" : "82 10") +
				                    "PRIVMSG #a :late"));
				continue;
			}
			EXPECT_EQ(msg, nullptr);
			EXPECT_EQ(length, 0);
		}
	}
}

TEST(ClosingHandshake, NoClosingFrameWithoutAnAnsweredHandshake)
{
	struct Case {
		const char *name;
		bool has_state;
		bool remote;
	};
	const std::vector<Case> cases = {
	    {"plain IRC client", false, false},
	    {"handshake not answered", true, false},
	    {"client of another server", false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		auto client = c.remote ? fakehost::make_remote_client() : fakehost::make_client(WEBSOCKET_TYPE_TEXT);
		if (c.has_state) {
			auto *ws = static_cast<WebSocketClientState *>(safe_alloc(sizeof(WebSocketClientState)));
			ws->type = WEBSOCKET_TYPE_TEXT;
			client->data_slots[websocket_md->slot] = ws;
		}
		for (int kind : {CLOSE_KIND_NORMAL, CLOSE_KIND_POLICY, CLOSE_KIND_GONE})
			run_close_hook(client.get(), "Quit: bye", kind);
		EXPECT_TRUE(recorder().calls.empty());
	}
}

TEST(ControlFrames, SimpleFrameTable)
{
	struct Case {
		const char *name;
		int opcode;
		std::string payload;
		int length;
		std::optional<std::string> frame; /* none: refused */
	};
	const std::vector<Case> cases = {
	    {"empty pong", 10, "", 0, unhex("8a 00")},
	    {"opcode beyond 8 bits", 0x10A, "", 0, unhex("8a 00")},
	    {"text abc", 1, "abc", 3, unhex("81 03 616263")},
	    {"125 bytes", 10, filler(125), 125, unhex("8a 7d") + filler(125)},
	    {"126 bytes", 10, filler(126), 126, unhex("8a 7e 007e") + filler(126)},
	    {"8184 bytes", 10, filler(8184), 8184, unhex("8a 7e 1ff8") + filler(8184)},
	    {"8185 bytes", 10, filler(8185), 8185, std::nullopt},
	    {"negative length", 10, "abc", -1, std::nullopt},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const char *data = c.payload.data();
		int length = c.length;
		int result = websocket_create_packet_simple(c.opcode, &data, &length);
		if (!c.frame) {
			EXPECT_EQ(result, -1);
			EXPECT_EQ(data, c.payload.data());
			EXPECT_EQ(length, c.length);
			continue;
		}
		EXPECT_EQ(result, 0);
		ASSERT_EQ(length, static_cast<int>(c.frame->size()));
		EXPECT_EQ(printable(std::string(data, static_cast<size_t>(length))), printable(*c.frame));
	}
}

TEST(ControlFrames, PongAgainstTheSendQueueLimit)
{
	struct Case {
		const char *name;
		unsigned int class_limit; /* 0: no connection class */
		unsigned int queue_length;
		bool queued;
	};
	const std::vector<Case> cases = {
	    {"exactly at the class limit", 1000, 1000, true},
	    {"one byte over the class limit", 1000, 1001, false},
	    {"no class, exactly 3000000", 0, 3000000, true},
	    {"no class, one byte over 3000000", 0, 3000001, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		auto client = framing_client(WEBSOCKET_TYPE_TEXT, c.class_limit);
		client->local->send_queue.length = c.queue_length;
		EXPECT_EQ(websocket_send_pong(client.get(), "abc", 3), c.queued ? 0 : -1);
		if (c.queued) {
			EXPECT_EQ(fakehost::queued(client.get()), unhex("8a 03 616263"));
			EXPECT_EQ(recorder().calls, (std::vector<std::string>{"dbuf_put", "send_queued"}));
			EXPECT_TRUE(recorder().kills.empty());
			continue;
		}
		EXPECT_EQ(fakehost::queued(client.get()), "");
		EXPECT_EQ(kill_reasons(), std::vector<std::string>{"Max SendQ exceeded"});
		EXPECT_EQ(recorder().kills[0].client, client.get());
	}
}

TEST(ControlFrames, PongTooLongIsNotQueuedAndNobodyIsKilled)
{
	load_module();
	auto client = framing_client(WEBSOCKET_TYPE_TEXT);
	const std::string payload = filler(8185);
	EXPECT_EQ(websocket_send_pong(client.get(), payload.data(), 8185), -1);
	EXPECT_TRUE(recorder().calls.empty());
}
