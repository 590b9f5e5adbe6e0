// Tests of outbound line framing: every line the host sends becomes one frame, text repaired to UTF-8.
#include "tests/unit/runner.h"

#include <gtest/gtest.h>

#include <string.h>

using fakehost::recorder;

namespace
{

std::string repeat(const std::string &s, int times)
{
	std::string out;
	for (int i = 0; i < times; i++)
		out += s;
	return out;
}

/* The outcome of the raw output hook: the bytes the host's pointer and length describe afterwards. */
struct Sent {
	bool changed;
	std::string bytes;
};

Sent send_out(Client *client, std::string &chunk, int length)
{
	char *msg = chunk.data();
	int len = length;
	EXPECT_EQ(websocket_packet_out(nullptr, client, nullptr, &msg, &len), 0);
	if (msg == chunk.data() && len == length)
		return {false, ""};
	return {true, msg ? std::string(msg, static_cast<size_t>(len)) : std::string()};
}

} // namespace

TEST(OutboundFraming, LinesBecomeFrames)
{
	struct Case {
		const char *name;
		std::string chunk;
		std::string frames; /* with 0x81 for text; a binary client gets 0x82 in place of each */
	};
	const std::string line14 = "PRIVMSG #a :hi";
	const std::vector<Case> cases = {
	    {"one line", line14 + "\r\n", unhex("81 0e") + line14},
	    {"two lines", "NICK a\r\nUSER b\r\n", unhex("81 06") + "NICK a" + unhex("81 06") + "USER b"},
	    {"CR LF alone", "\r\n", unhex("81 00")},
	    {"CR LF CR LF", "\r\n\r\n", unhex("81 00")},
	    {"CR LF then ABC", "\r\nABC", unhex("81 00 81 03") + "ABC"},
	    {"blank line between", "A\r\n\r\nB", unhex("81 01") + "A" + unhex("81 01") + "B"},
	    {"bare CR", "A\rB", unhex("81 01") + "A" + unhex("81 01") + "B"},
	    {"bare LF", "A\nB\n", unhex("81 01") + "A" + unhex("81 01") + "B"},
	    {"no line end", "ABC", unhex("81 03") + "ABC"},
	    {"125-byte line", filler(125) + "\r\n", unhex("81 7d") + filler(125)},
	    {"126-byte line", filler(126) + "\r\n", unhex("81 7e 007e") + filler(126)},
	    {"LF inside the second word", filler(13) + "\n" + filler(20),
	     unhex("81 0d") + filler(13) + unhex("81 14") + filler(20)},
	    // Bold, colour and tab bytes are below CR but end no line, in the first word and in later blocks.
	    {"control bytes inside a line",
	     "\x02" + filler(40) +
	         "\x03"
	         "04\t" +
	         filler(30) + "\x0f\r\n",
	     unhex("81 4c") + "\x02" + filler(40) +
	         "\x03"
	         "04\t" +
	         filler(30) + "\x0f"},
	    {"16380-byte line fills sendbuf", filler(16380), unhex("81 7e 3ffc") + filler(16380)},
	    {"1024 lines of 14 bytes fill sendbuf", repeat(line14 + "\r\n", 1024),
	     repeat(unhex("81 0e") + line14, 1024)},
	};
	for (int type : {WEBSOCKET_TYPE_TEXT, WEBSOCKET_TYPE_BINARY}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(testing::Message() << c.name << ", type " << type);
			load_module();
			auto client = framing_client(type);
			std::string chunk = c.chunk;
			Sent sent = send_out(client.get(), chunk, static_cast<int>(chunk.size()));
			std::string expected = c.frames;
			if (type == WEBSOCKET_TYPE_BINARY) {
				// The first byte of every frame, found by walking the frames.
				for (size_t i = 0; i < expected.size();) {
					expected[i] = '\x82';
					size_t k = static_cast<unsigned char>(expected[i + 1]);
					i += k == 126 ? 4 + (static_cast<unsigned char>(expected[i + 2]) << 8) +
					                    static_cast<unsigned char>(expected[i + 3])
					              : 2 + k;
				}
			}
			EXPECT_TRUE(sent.changed);
			EXPECT_EQ(sent.bytes.size(), expected.size());
			EXPECT_EQ(printable(sent.bytes), printable(expected));
			EXPECT_TRUE(recorder().logs.empty());
		}
	}
}

TEST(OutboundFraming, NulBytesEndLinesAndArePassed)
{
	struct Case {
		const char *name;
		std::string chunk;
		std::string frames;
	};
	const std::vector<Case> cases = {
	    {"NUL between two words", std::string("A\0B", 3), unhex("82 01") + "A" + unhex("82 01") + "B"},
	    {"NUL at the start", std::string("\0AB", 3), unhex("82 00 82 02") + "AB"},
	    {"NUL only", std::string("\0\0", 2), unhex("82 00")},
	    {"NUL among line ends", std::string("A\r\n\0\r\nB\0", 8), unhex("82 01") + "A" + unhex("82 01") + "B"},
	    {"NUL after a long run", filler(20) + std::string("\0", 1) + filler(3),
	     unhex("82 14") + filler(20) + unhex("82 03") + filler(3)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		auto client = framing_client(WEBSOCKET_TYPE_BINARY);
		std::string chunk = c.chunk;
		Sent sent = send_out(client.get(), chunk, static_cast<int>(chunk.size()));
		EXPECT_TRUE(sent.changed);
		EXPECT_EQ(printable(sent.bytes), printable(c.frames));
	}
}

TEST(OutboundFraming, ChunksThatPassUnchanged)
{
	struct Case {
		const char *name;
		int type;
		int handshake_done;
		bool has_state;
		std::string chunk;
	};
	const std::vector<Case> cases = {
	    {"no state", WEBSOCKET_TYPE_TEXT, 0, false, "NICK a\r\n"},
	    {"handshake not answered", WEBSOCKET_TYPE_TEXT, 0, true, "NICK a\r\n"},
	    {"unknown type", 3, 1, true, "NICK a\r\n"},
	    {"empty chunk, binary", WEBSOCKET_TYPE_BINARY, 1, true, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		auto client = fakehost::make_client(c.type);
		if (c.has_state) {
			auto *ws = static_cast<WebSocketClientState *>(safe_alloc(sizeof(WebSocketClientState)));
			ws->handshake_done = static_cast<uint8_t>(c.handshake_done);
			ws->type = c.type;
			client->data_slots[websocket_md->slot] = ws;
		}
		std::string chunk = c.chunk;
		EXPECT_FALSE(send_out(client.get(), chunk, static_cast<int>(chunk.size())).changed);
		EXPECT_TRUE(recorder().logs.empty());
	}

	load_module();
	auto remote = fakehost::make_remote_client();
	std::string chunk = "NICK a\r\n";
	EXPECT_FALSE(send_out(remote.get(), chunk, static_cast<int>(chunk.size())).changed);
}

TEST(OutboundFraming, TextIsRepairedToValidUtf8)
{
	struct Case {
		const char *name;
		int type;
		std::string chunk;
		std::string frames;
	};
	const std::vector<Case> cases = {
	    // Latin-1 e-acute and a stray continuation byte become U+FFFD (EF BF BD) each.
	    {"invalid bytes, text", WEBSOCKET_TYPE_TEXT, "caf\xe9 \x80ok\r\nNICK a\r\n",
	     unhex("81 0c") + "caf\xef\xbf\xbd \xef\xbf\xbdok" + unhex("81 06") + "NICK a"},
	    // A binary client gets the bytes as they are.
	    {"invalid bytes, binary", WEBSOCKET_TYPE_BINARY, "caf\xe9 \x80ok\r\nNICK a\r\n",
	     unhex("82 08") + "caf\xe9 \x80ok" + unhex("82 06") + "NICK a"},
	    // Valid UTF-8 passes untouched: e-acute as C3 A9.
	    {"valid UTF-8, text", WEBSOCKET_TYPE_TEXT, "caf\xc3\xa9\r\n", unhex("81 05") + "caf\xc3\xa9"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		auto client = framing_client(c.type);
		std::string chunk = c.chunk;
		Sent sent = send_out(client.get(), chunk, static_cast<int>(chunk.size()));
		EXPECT_TRUE(sent.changed);
		EXPECT_EQ(printable(sent.bytes), printable(c.frames));
	}
}

TEST(OutboundFraming, TextRepairGivingNullLeavesNothingToSend)
{
	load_module();
	auto client = framing_client(WEBSOCKET_TYPE_TEXT);
	char *msg = nullptr;
	int length = 8;
	EXPECT_EQ(websocket_packet_out(nullptr, client.get(), nullptr, &msg, &length), 0);
	EXPECT_EQ(msg, nullptr);
	EXPECT_EQ(length, 0);
	EXPECT_TRUE(recorder().logs.empty());
}

TEST(OutboundFraming, OverflowIsLoggedAndTheChunkKept)
{
	struct Case {
		const char *name;
		int type;
		std::string chunk;
		int64_t in_sendbuf;
		int64_t single_frame;
	};
	const std::string lines = repeat("PRIVMSG #a :hi\r\n", 1024);
	const std::vector<Case> cases = {
	    {"16381-byte line, binary", WEBSOCKET_TYPE_BINARY, filler(16381), 0, 16385},
	    {"16381-byte line, text", WEBSOCKET_TYPE_TEXT, filler(16381), 0, 16385},
	    {"a full sendbuf and one byte more", WEBSOCKET_TYPE_BINARY, lines + "Q", 16384, 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		auto client = framing_client(c.type);
		std::string chunk = c.chunk;
		EXPECT_FALSE(send_out(client.get(), chunk, static_cast<int>(chunk.size())).changed);
		ASSERT_EQ(recorder().logs.size(), 1u);
		const fakehost::LogEvent &log = recorder().logs[0];
		EXPECT_EQ(log.level, 3000);
		EXPECT_EQ(log.subsystem, "websocket");
		EXPECT_EQ(log.event, "BUG_WEBSOCKET_OVERFLOW");
		EXPECT_EQ(log.client, nullptr);
		EXPECT_EQ(log.format, "[BUG] [websocket] Overflow prevented in websocket_create_packet(): "
		                      "$bytes_in_sendbuf + $bytes_single_frame > $sendbuf_size");
		EXPECT_EQ(log.message, "[BUG] [websocket] Overflow prevented in websocket_create_packet(): " +
		                           std::to_string(c.in_sendbuf) + " + " + std::to_string(c.single_frame) +
		                           " > 16384");
		ASSERT_EQ(log.items.size(), 3u);
		const std::vector<std::pair<std::string, int64_t>> items = {{"bytes_in_sendbuf", c.in_sendbuf},
		                                                            {"bytes_single_frame", c.single_frame},
		                                                            {"sendbuf_size", 16384}};
		for (size_t i = 0; i < items.size(); i++) {
			EXPECT_EQ(log.items[i].name, items[i].first);
			EXPECT_EQ(log.items[i].value, std::to_string(items[i].second));
			EXPECT_TRUE(log.items[i].is_integer);
		}
	}
}

TEST(OutboundFraming, LongLinesAreRepairedWhole)
{
	const std::string tags = "@" + filler(HOST_LINE_MAX - 600) + " ";
	const std::string message = ":a!b@c PRIVMSG #a :caf\xe9 ";
	const std::string relayed = message + filler(HOST_LINE_MAX - 2 - message.size());
	struct Case {
		const char *name;
		std::string line; /* without its CR LF */
		std::string payload;
	};
	const std::vector<Case> cases = {
	    // A tagged line of about 8 KiB with one Latin-1 e-acute in its message: the tags and the text after it.
	    {"tagged line", tags + message + "end", tags + ":a!b@c PRIVMSG #a :caf\xef\xbf\xbd end"},
	    // A relayed line of the host's longest, CR LF included, with one Latin-1 e-acute.
	    {"longest relayed line", relayed, ":a!b@c PRIVMSG #a :caf\xef\xbf\xbd " + relayed.substr(message.size())},
	    // 6000 Latin-1 bytes grow to 18000: cut at the 5460 characters that one 16384-byte frame carries.
	    {"line that grows past a frame", std::string(6000, '\xe9'), repeat("\xef\xbf\xbd", 5460)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		auto client = framing_client(WEBSOCKET_TYPE_TEXT);
		std::string chunk = c.line + "\r\n";
		Sent sent = send_out(client.get(), chunk, static_cast<int>(chunk.size()));
		EXPECT_TRUE(sent.changed);
		const size_t n = c.payload.size();
		// Text frame, 16-bit length.
		const std::string header = unhex("81 7e") + static_cast<char>(n >> 8) + static_cast<char>(n & 0xff);
		EXPECT_EQ(printable(sent.bytes), printable(header + c.payload));
		EXPECT_TRUE(recorder().logs.empty());
	}
}

TEST(OutboundFraming, CreatePacketRefusesEmptyData)
{
	load_module();
	char chunk[] = "NICK a\r\n";
	for (int length : {0, -1}) {
		SCOPED_TRACE(length);
		char *data = chunk;
		int len = length;
		EXPECT_EQ(websocket_create_packet(1, &data, &len), -1);
		EXPECT_EQ(data, chunk);
		EXPECT_EQ(len, length);
		EXPECT_TRUE(recorder().logs.empty());
	}
}

TEST(OutboundFraming, FirstLineEndIsFoundAtEveryPositionAndLength)
{
	// The search reads whole words and blocks and moves its last read back over bytes it has passed; a
	// line end in any place of any line, behind a colour code, must end the first frame right there.
	load_module();
	for (size_t n = 1; n <= 100; n++) {
		for (size_t at = 0; at < n; at++) {
			for (char line_end : {'\r', '\n', '\0'}) {
				SCOPED_TRACE(testing::Message() << "length " << n << ", line end at " << at << ", byte "
				                                << static_cast<int>(line_end));
				std::string chunk = filler(n);
				chunk[at] = line_end;
				if (at > 0)
					chunk[at - 1] = '\x03';
				const std::string head = chunk.substr(0, at);
				const std::string tail = chunk.substr(at + 1);
				std::string expected = unhex("82") + static_cast<char>(head.size()) + head;
				if (!tail.empty())
					expected += unhex("82") + static_cast<char>(tail.size()) + tail;
				char *data = chunk.data();
				int length = static_cast<int>(n);
				ASSERT_EQ(websocket_create_packet(2, &data, &length), 0);
				ASSERT_EQ(printable(std::string(data, static_cast<size_t>(length))),
				          printable(expected));
			}
		}
	}
}

TEST(OutboundFraming, RepeatedLinesGetTheFramesOfTheirOwnBytes)
{
	// One host buffer handed over again and again, as for the members of a channel, its bytes changed or
	// not between the calls and the frames handed back scribbled on by whoever took them.
	struct Step {
		const char *name;
		int type;
		std::string chunk;
		int length;
		std::string frames;
		bool scribble; /* overwrite the frames handed back */
	};
	const std::string line = "PRIVMSG #a :hi\r\n";
	const std::string other = "PRIVMSG #a :ho\r\n";
	const std::vector<Step> steps = {
	    {"first delivery", WEBSOCKET_TYPE_BINARY, line, 16, unhex("82 0e") + "PRIVMSG #a :hi", true},
	    {"same line after the frames were overwritten", WEBSOCKET_TYPE_BINARY, line, 16,
	     unhex("82 0e") + "PRIVMSG #a :hi", false},
	    {"same line to a text client", WEBSOCKET_TYPE_TEXT, line, 16, unhex("81 0e") + "PRIVMSG #a :hi", false},
	    {"one byte changed in place", WEBSOCKET_TYPE_BINARY, other, 16, unhex("82 0e") + "PRIVMSG #a :ho", false},
	    {"shorter length over the same bytes", WEBSOCKET_TYPE_BINARY, other, 12,
	     unhex("82 0c") + "PRIVMSG #a :", false},
	    {"changed line to a text client", WEBSOCKET_TYPE_TEXT, other, 16, unhex("81 0e") + "PRIVMSG #a :ho", false},
	    // Latin-1 e-acute repaired to U+FFFD, then the same line again.
	    {"repaired line", WEBSOCKET_TYPE_TEXT, "caf\xe9\r\n", 6, unhex("81 06") + "caf\xef\xbf\xbd", false},
	    {"repaired line again", WEBSOCKET_TYPE_TEXT, "caf\xe9\r\n", 6, unhex("81 06") + "caf\xef\xbf\xbd", false},
	    {"repaired line to a binary client", WEBSOCKET_TYPE_BINARY, "caf\xe9\r\n", 6, unhex("82 04") + "caf\xe9",
	     false},
	    // Text is read up to its NUL: bytes past the length count when no NUL stands there.
	    {"text without its NUL at the length", WEBSOCKET_TYPE_TEXT, "NICK aXYZ", 6, unhex("81 09") + "NICK aXYZ",
	     false},
	    {"same bytes, other text past the length", WEBSOCKET_TYPE_TEXT, "NICK aQ", 6, unhex("81 07") + "NICK aQ",
	     false},
	};
	load_module();
	auto binary = framing_client(WEBSOCKET_TYPE_BINARY);
	auto text = framing_client(WEBSOCKET_TYPE_TEXT);
	std::string buffer(64, '\0');
	for (const auto &s : steps) {
		SCOPED_TRACE(s.name);
		buffer.replace(0, s.chunk.size() + 1, s.chunk.c_str(), s.chunk.size() + 1);
		char *msg = buffer.data();
		int length = s.length;
		Client *to = s.type == WEBSOCKET_TYPE_BINARY ? binary.get() : text.get();
		EXPECT_EQ(websocket_packet_out(nullptr, to, nullptr, &msg, &length), 0);
		ASSERT_NE(msg, nullptr);
		EXPECT_EQ(printable(std::string(msg, static_cast<size_t>(length))), printable(s.frames));
		if (s.scribble)
			memset(msg, 'X', static_cast<size_t>(length));
	}
}
