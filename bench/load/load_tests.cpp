// Tests of the load generator's handshake, framing and delivery checks, without a server.
#include "bench/load/message.h"
#include "bench/load/wsclient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Spaces are there for reading and are dropped first: "82 02" gives the two bytes 0x82 and 0x02.
// An odd digit at the end is ignored.
std::string unhex(const std::string &hex)
{
	std::string out;
	std::string digits;
	for (char c : hex)
		if (c != ' ')
			digits.push_back(c);
	for (size_t i = 0; i + 1 < digits.size(); i += 2)
		out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
	return out;
}

/* The sample key of RFC 6455 section 1.3 and the accept value given there. */
const std::string SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A complete response head. protocol_line is either empty or a header with its own line end; the
// last CRLF makes the blank line that ends the head.
std::string response(const std::string &accept, const std::string &protocol_line)
{
	return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
	       "Sec-WebSocket-Accept: " +
	       accept + "\r\n" + protocol_line + "\r\n";
}

// A fixed pair from the standard checks hashing and Base64 together, independently of the code
// that builds requests.
TEST(LoadHandshake, AcceptValueOfTheSampleKey)
{
	EXPECT_EQ(load::ws_accept_for(SAMPLE_KEY), SAMPLE_ACCEPT);
}

TEST(LoadHandshake, RequestOffersTheSubprotocolOnlyWhenGiven)
{
	// An empty protocol must leave the header out altogether, not send it without a value. The
	// search includes the line ends on both sides, so the header must be a line of its own.
	std::string with = load::ws_request("h:1", "/", SAMPLE_KEY, "binary.ircv3.net", "");
	EXPECT_NE(with.find("\r\nSec-WebSocket-Protocol: binary.ircv3.net\r\n"), std::string::npos);
	// 16 is the length of the request line with its CRLF.
	EXPECT_EQ(with.substr(0, 16), "GET / HTTP/1.1\r\n");
	EXPECT_EQ(with.substr(with.size() - 4), "\r\n\r\n");
	std::string without = load::ws_request("h:1", "/", SAMPLE_KEY, "", "");
	EXPECT_EQ(without.find("Sec-WebSocket-Protocol"), std::string::npos);
}

TEST(LoadHandshake, RequestCarriesTheOriginOnlyWhenGiven)
{
	const struct {
		const char *name;
		const char *origin;
		const char *header; /* the header line expected, or null for none */
	} cases[] = {
	    {"browser origin", "http://127.0.0.1", "\r\nOrigin: http://127.0.0.1\r\n"},
	    {"https origin with a port", "https://web.example:8443", "\r\nOrigin: https://web.example:8443\r\n"},
	    {"none", "", nullptr},
	};
	// The empty origin is checked by the absence of the header name anywhere in the request; the
	// others must appear as a whole line, port included.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string r = load::ws_request("h:1", "/", SAMPLE_KEY, "text.ircv3.net", c.origin);
		EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n");
		if (c.header)
			EXPECT_NE(r.find(c.header), std::string::npos) << r;
		else
			EXPECT_EQ(r.find("Origin"), std::string::npos) << r;
	}
}

// An empty string from ws_check_response() means accepted, so each case compares emptiness with
// the expected outcome. The wrong accept value differs from the right one in its first character
// alone.
TEST(LoadHandshake, ResponseChecks)
{
	struct Case {
		const char *name;
		std::string head;
		std::string protocol;
		// Whether the server must pick the offered subprotocol. It makes no difference when none
		// was offered, and a choice that was not offered is refused.
		bool required;
		bool good;
	};
	const std::vector<Case> cases = {
	    {"chosen as offered", response(SAMPLE_ACCEPT, "Sec-WebSocket-Protocol: text.ircv3.net\r\n"),
	     "text.ircv3.net", true, true},
	    {"none offered, none chosen", response(SAMPLE_ACCEPT, ""), "", true, true},
	    {"offered, none chosen, not required", response(SAMPLE_ACCEPT, ""), "binary.ircv3.net", false, true},
	    {"offered, none chosen, required", response(SAMPLE_ACCEPT, ""), "binary.ircv3.net", true, false},
	    {"other subprotocol chosen", response(SAMPLE_ACCEPT, "Sec-WebSocket-Protocol: binary.ircv3.net\r\n"),
	     "text.ircv3.net", true, false},
	    {"wrong accept value", response("x3pPLMBiTxaQ9kYGzzhZRbK+xOo=", ""), "", true, false},
	    {"not 101", "HTTP/1.1 400 Bad Request\r\n\r\n", "", true, false},
	    {"header names in any case",
	     "HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nCONNECTION: upgrade\r\n"
	     "sec-websocket-accept: " +
	         SAMPLE_ACCEPT + "\r\n\r\n",
	     "", true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(load::ws_check_response(c.head, SAMPLE_KEY, c.protocol, c.required).empty(), c.good);
	}
}

// Covers the head at the border between the two length forms and the masking of the payload. In 82
// 82 the first byte is FIN with opcode 2, the second the mask bit with length 2. 125 gives fd; 126
// gives fe followed by the length 00 7e.
TEST(LoadFraming, ClientFramesAreMasked)
{
	struct Case {
		const char *name;
		int opcode;
		std::string payload;
		std::string expected_head; /* hex of the bytes before the masked payload */
	};
	const std::vector<Case> cases = {
	    /* binary, FIN, masked, length 2, key 01 02 03 04 */
	    {"short binary", load::OP_BINARY, "Hi", "82 82 01 02 03 04"},
	    /* text, length 125 still in the 7-bit form */
	    {"125 bytes", load::OP_TEXT, std::string(125, 'x'), "81 fd 01 02 03 04"},
	    /* text, length 126 in the 16-bit form */
	    {"126 bytes", load::OP_TEXT, std::string(126, 'x'), "81 fe 00 7e 01 02 03 04"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string out;
		// The key is written most significant byte first, so 0x01020304 appears as 01 02 03 04 in
		// the expected heads.
		load::ws_append_frame(out, c.opcode, c.payload, 0x01020304);
		std::string head = unhex(c.expected_head);
		// Fatal on a mismatch, because the loop below indexes the output by the expected size.
		ASSERT_EQ(out.size(), head.size() + c.payload.size());
		EXPECT_EQ(out.substr(0, head.size()), head);
		const unsigned char key[4] = {1, 2, 3, 4};
		// Masking XORs each byte with the key byte at its position modulo 4, so applying the key
		// again gives the original: H is 48, sent as 49, and 49 XOR 01 is 48.
		for (size_t i = 0; i < c.payload.size(); i++)
			EXPECT_EQ(static_cast<unsigned char>(out[head.size() + i]) ^ key[i % 4],
			          static_cast<unsigned char>(c.payload[i]));
	}
}

// Feeds the parser whole, partial and malformed frames. The one with a byte behind it shows that
// the size covers the first frame alone, which on_input() needs to find the next.
TEST(LoadFraming, ServerFrames)
{
	struct Case {
		const char *name;
		std::string bytes;
		// 1 for a whole frame, 0 when more bytes are needed, -1 for a frame that breaks the
		// protocol.
		int result;
		int opcode;
		size_t payload_size;
		// Head and payload together: 2 + 2 = 4 for the short frames, 4 + 126 = 130 for the one
		// with a 16-bit length.
		size_t frame_size;
	};
	const std::vector<Case> cases = {
	    /* binary "hi" */
	    {"short binary", unhex("82 02 68 69"), 1, load::OP_BINARY, 2, 4},
	    /* text "hi" followed by the start of the next frame */
	    {"followed by more", unhex("81 02 68 69 81"), 1, load::OP_TEXT, 2, 4},
	    /* binary announcing 5 bytes, 1 there */
	    {"incomplete payload", unhex("82 05 68"), 0, 0, 0, 0},
	    /* 16-bit form, only one length byte there */
	    {"incomplete length", unhex("82 7e 00"), 0, 0, 0, 0},
	    /* 16-bit form for 126 bytes */
	    {"16-bit length", unhex("82 7e 00 7e") + std::string(126, 'a'), 1, load::OP_BINARY, 126, 130},
	    /* 16-bit form for 125 bytes, which fits the 7-bit form */
	    {"16-bit length too short", unhex("82 7e 00 7d") + std::string(125, 'a'), -1, 0, 0, 0},
	    /* masked, as only a client may send */
	    {"masked", unhex("82 82 01 02 03 04 49 6b"), -1, 0, 0, 0},
	    /* RSV1 set */
	    {"reserved bit", unhex("c2 02 68 69"), -1, 0, 0, 0},
	    /* empty ping */
	    {"ping", unhex("89 00"), 1, load::OP_PING, 0, 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		load::WsFrame f;
		std::string why;
		ASSERT_EQ(load::ws_parse_frame(c.bytes, f, why), c.result);
		// The fields of the frame are compared just where a whole one was parsed.
		if (c.result != 1)
			continue;
		EXPECT_EQ(f.opcode, c.opcode);
		EXPECT_EQ(f.payload.size(), c.payload_size);
		EXPECT_EQ(f.size, c.frame_size);
	}
}

// Starts from one good line and spoils a single aspect per case. A spoiled message must come out
// as corrupt and not as other, or the generator would pass over it silently.
TEST(LoadMessage, DeliveriesAreCheckedByteForByte)
{
	// Sender 2, sequence number 41, the send time and 16 letters of padding; the checks at the end
	// expect the first three back.
	const std::string body = load::message_body(2, 41, 123456789, 16);
	const std::string good = ":p2!load@127.0.0.1 PRIVMSG #bench :" + body;
	std::string flipped = good;
	// Picks a letter that differs from the present one, whatever the padding happens to end in.
	flipped.back() = flipped.back() == 'a' ? 'b' : 'a';
	struct Case {
		const char *name;
		std::string line;
		load::LineKind kind;
	};
	// The case with another message's pad keeps the 16 letters of number 41 under number 42. It
	// must fail, which shows that the padding is tied to the message and not just checked for
	// length.
	const std::vector<Case> cases = {
	    {"as sent", good, load::LineKind::delivery},
	    {"last pad letter changed", flipped, load::LineKind::corrupt},
	    {"cut short", good.substr(0, good.size() - 1), load::LineKind::corrupt},
	    {"another sender's nick", ":p3!load@127.0.0.1 PRIVMSG #bench :" + body, load::LineKind::corrupt},
	    {"another channel", ":p2!load@127.0.0.1 PRIVMSG #other :" + body, load::LineKind::corrupt},
	    {"pad of another message",
	     ":p2!load@127.0.0.1 PRIVMSG #bench :2 42 123456789 " + body.substr(body.size() - 16),
	     load::LineKind::corrupt},
	    {"numeric", ":srv 001 p1 :Welcome", load::LineKind::other},
	    {"no source", "PING :srv", load::LineKind::other},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		load::Delivery d;
		ASSERT_EQ(load::classify_line(c.line, "#bench", "p", 16, d), c.kind);
		if (c.kind != load::LineKind::delivery)
			continue;
		EXPECT_EQ(d.sender, 2u);
		EXPECT_EQ(d.seq, 41u);
		EXPECT_EQ(d.sent_ns, 123456789u);
	}
}

// Servers may put tags before a line once capabilities such as server-time are on. on_line()
// strips them first, so a line without tags must pass unchanged, and one with nothing behind the
// tags must become empty.
TEST(LoadMessage, TagsAreSkippedBeforeALineIsRead)
{
	struct Case {
		const char *name;
		std::string_view line, rest;
	};
	const Case cases[] = {
	    {"no tags", ":p2!load@h PRIVMSG #bench :x", ":p2!load@h PRIVMSG #bench :x"},
	    {"server-time", "@time=2026-12-23T20:00:00.000Z :p2!load@h PRIVMSG #bench :x",
	     ":p2!load@h PRIVMSG #bench :x"},
	    {"several tags", "@time=t;+draft/react=a PING :srv", "PING :srv"},
	    {"tags and nothing else", "@time=t", ""},
	    {"an empty line", "", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(load::without_tags(c.line), c.rest);
	}
}

/* The generator's clients are p0 to p9 here. */
TEST(LoadMessage, MembersAreReadFromJoinsAndNames)
{
	struct Case {
		const char *name;
		std::string_view line;
		// In the order in which the line names them, not sorted: "@p0 +p2 @+p3 p1" gives 0, 2, 3,
		// 1.
		std::vector<int> members;
	};
	// Channel names compare without regard to case, so #Bench matches. Status prefixes and hosts
	// are removed before a nick is read. p10 is past the last client, and p9x, p-1 and p are not
	// the prefix followed by a plain number.
	const Case cases[] = {
	    {"a JOIN", ":p4!load@127.0.0.1 JOIN #bench", {4}},
	    {"a JOIN with its channel last", ":p4!load@h JOIN :#Bench", {4}},
	    {"an extended JOIN", ":p7!load@h JOIN #bench * :load generator", {7}},
	    {"a JOIN elsewhere", ":p4!load@h JOIN #other", {}},
	    {"a JOIN of someone else", ":alice!a@h JOIN #bench", {}},
	    {"NAMES with status prefixes", ":irc.test 353 p1 = #bench :@p0 +p2 @+p3 p1", {0, 2, 3, 1}},
	    {"NAMES with hosts and spaces over", ":irc.test 353 p1 @ #bench :p5!load@h  p6!load@h ", {5, 6}},
	    {"NAMES of strangers and numbers past the clients", ":irc.test 353 p1 = #bench :alice p10 p9x p-1 p", {}},
	    {"NAMES of another channel", ":irc.test 353 p1 = #other :p2 p3", {}},
	    {"the end of NAMES", ":irc.test 366 p1 #bench :End of /NAMES list.", {}},
	    {"a message", ":p2!load@h PRIVMSG #bench :p3", {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The limit of 10 admits the numbers 0 to 9. note_members() passes the size of its list
		// here and uses the results as indices into it.
		EXPECT_EQ(load::members_shown(c.line, "#bench", "p", 10), c.members);
	}
}

} // namespace
