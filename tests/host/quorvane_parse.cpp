// The IRC line parser, its casemapping, and the cutting of a client's input into lines.
#include "quorvane/server.h"
#include "tests/host/host_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// Checks how a client's bytes become commands, in two layers. The parser tests hand one line to
// irc_parse_line and look at the tags, command and parameters it leaves in an IrcMessage. The
// input tests hand whole reads to process_packet for a TestClient; a REC command registered by the
// fixture notes what ran in a shared list, and the client's receive queue shows what still waits.
// That list must be cleared before each client's input. A last test covers the folding of names.
struct ParseCase {
	const char *name;
	const char *line;
	bool ok;
	const char *command;
	std::vector<std::string> params;
};

// Copies the parameters into strings so that a comparison looks at their text and not at pointers.
std::vector<std::string> params_of(const qrvn::IrcMessage &m)
{
	std::vector<std::string> out;
	for (int i = 0; i < m.count; i++)
		out.emplace_back(m.params[i]);
	return out;
}

TEST(IrcParse, CutsOutTheTags)
{
	// An @ counts as the start of tags at the head of the line; in the trailing parameter it is
	// plain text, and the tags stay null.
	const std::pair<const char *, const char *> cases[] = {
	    {"@a=b;+c PRIVMSG #a :x", "a=b;+c"}, {"@+typing=active TAGMSG #a", "+typing=active"},
	    {"@a=b   :n PRIVMSG #a :x", "a=b"},  {"PRIVMSG #a :@not=tags", nullptr},
	    {":n!u@h PRIVMSG #a :x", nullptr},
	};
	for (const auto &[line, tags] : cases) {
		SCOPED_TRACE(line);
		// The parser gets a copy it may write to, as the case itself is a string literal.
		std::string buf = line;
		qrvn::IrcMessage m;
		ASSERT_TRUE(qrvn::irc_parse_line(buf.data(), m));
		if (tags)
			EXPECT_STREQ(m.tags, tags);
		else
			EXPECT_EQ(m.tags, nullptr);
	}
}

TEST(IrcParse, SplitsCommandAndParameters)
{
	// The last parameter slot is the fifteenth: of sixteen words after X, the final two arrive
	// together as "15 16", without needing a colon.
	const ParseCase cases[] = {
	    {"bare command", "QUIT", true, "QUIT", {}},
	    {"lower case command is raised", "privmsg #a :hi", true, "PRIVMSG", {"#a", "hi"}},
	    {"trailing keeps spaces and colons", "PRIVMSG #a :hello : world", true, "PRIVMSG", {"#a", "hello : world"}},
	    {"empty trailing", "TOPIC #a :", true, "TOPIC", {"#a", ""}},
	    {"prefix skipped", ":nick!u@h NICK other", true, "NICK", {"other"}},
	    {"tags skipped", "@time=1;msgid=x :n PRIVMSG #a :x", true, "PRIVMSG", {"#a", "x"}},
	    {"runs of spaces", "USER  a   0 *   :Real Name", true, "USER", {"a", "0", "*", "Real Name"}},
	    {"trailing space ignored", "NICK bob ", true, "NICK", {"bob"}},
	    {"empty line", "", false, nullptr, {}},
	    {"only spaces", "   ", false, nullptr, {}},
	    {"only a prefix", ":server", false, nullptr, {}},
	    {"only tags", "@a=b", false, nullptr, {}},
	    {"fifteenth parameter takes the rest",
	     "X 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
	     true,
	     "X",
	     {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15 16"}},
	    {"multi-byte text",
	     "PRIVMSG #a :h\xc3\xa9llo \xe2\x82\xac",
	     true,
	     "PRIVMSG",
	     {"#a", "h\xc3\xa9llo \xe2\x82\xac"}},
	};
	for (const ParseCase &c : cases) {
		SCOPED_TRACE(c.name);
		std::string buf = c.line;
		qrvn::IrcMessage m;
		ASSERT_EQ(qrvn::irc_parse_line(buf.data(), m), c.ok);
		// A refused line has no command or parameters to compare.
		if (!c.ok)
			continue;
		EXPECT_STREQ(m.command, c.command);
		EXPECT_EQ(params_of(m), c.params);
		// The list ends in a null even when full, so with fifteen parameters params[15] must exist
		// and be null.
		EXPECT_EQ(m.params[m.count], nullptr);
	}
}

// Kept outside the fixture because record_line is a plain function and has no test object to
// reach.
std::vector<std::string> recorded; /* the parameters of each REC line run, joined by '|' */

// Parameters start at parv[1], so "REC b c" comes with parc 3 and is noted as "b|c".
void record_line(Client *, MessageTag *, int parc, const char *parv[])
{
	std::string text;
	for (int i = 1; i < parc; i++)
		text += (i > 1 ? "|" : "") + std::string(parv[i]);
	recorded.push_back(text);
}

// A case that names a killed reason is not checked for what is left in the queue.
struct InputCase {
	const char *name;
	std::vector<std::string> reads;
	std::vector<std::string> runs; /* what the REC lines carried, in order */
	std::string left;              /* the receive queue afterwards */
	bool flood_control = false;
	unsigned int recvq_limit = 8192;
	const char *killed = nullptr; /* the reason the client ends with, or null when it lives */
};

class InputLines : public HostTest
{
protected:
	void SetUp() override
	{
		// Both flags are given so that the test client can run REC without registering first.
		CommandAdd(nullptr, "REC", record_line, 0, CMD_UNREGISTERED | CMD_USER);
	}
};

TEST_F(InputLines, ReadsAreCutIntoLinesThatRunInOrder)
{
	const size_t MAX = qrvn::IRC_INPUT_MAX;
	const std::string endless(MAX + 500, 'x');
	// In the long line "REC :" uses five bytes of the limit, which leaves MAX - 5 of the y's; the
	// rest is dropped up to the line's end, and REC z still runs. In the flood case 104 bytes meet
	// a limit of 64.
	const InputCase cases[] = {
	    {"CR LF ends a line", {"REC a\r\n"}, {"a"}, ""},
	    {"LF alone ends a line", {"REC a\nREC b c\n"}, {"a", "b|c"}, ""},
	    {"CR alone ends a line", {"REC a\rREC b\r"}, {"a", "b"}, ""},
	    {"empty lines are skipped", {"\r\n\r\n\nREC a\r\n\r"}, {"a"}, ""},
	    {"a line over several reads", {"RE", "C sp", "lit :t", "ail\r", "\n"}, {"split|tail"}, ""},
	    {"an unended line waits", {"REC a\r\nREC b"}, {"a"}, "REC b"},
	    {"an unended line ends in a later read", {"REC a\r\nREC b", "\r\n"}, {"a", "b"}, ""},
	    {"a long line is cut to the input limit",
	     {"REC :" + std::string(9000, 'y') + "\r\nREC z\r\n"},
	     {std::string(MAX - 5, 'y'), "z"},
	     ""},
	    {"an endless line is kept to the input limit", {endless}, {}, std::string(MAX, 'x')},
	    {"an endless line over reads is kept to the input limit",
	     {endless.substr(0, 5000), endless.substr(5000)},
	     {},
	     std::string(MAX, 'x')},
	    {"unknown commands run nothing", {"NOPE a\r\nREC b\r\n"}, {"b"}, ""},
	    {"a receive queue over the limit is a flood",
	     {"REC " + std::string(100, 'f')},
	     {},
	     "",
	     true,
	     64,
	     "Excess Flood"},
	    {"without flood control the limit does not count",
	     {"REC " + std::string(100, 'f')},
	     {},
	     "REC " + std::string(100, 'f'),
	     false,
	     64},
	};
	for (const InputCase &ic : cases) {
		SCOPED_TRACE(ic.name);
		// Declared before the client, which points to it, so that it is destroyed after the
		// client.
		qrvn::ClassRec cls;
		cls.flood_control = ic.flood_control;
		cls.cc.recv_queue_limit = ic.recvq_limit;
		TestClient c;
		c.cls = &cls;
		c.local.connection_class = &cls.cc;
		recorded.clear();
		for (const std::string &read : ic.reads) {
			// A separate call for each read makes the client's queue carry an unended line from
			// one to the next.
			std::string copy = read;
			process_packet(&c.client, copy.data(), int(copy.size()), 0);
		}
		EXPECT_EQ(recorded, ic.runs);
		EXPECT_EQ(qrvn::is_dead(&c), ic.killed != nullptr);
		if (ic.killed) {
			EXPECT_EQ(c.dead_reason, ic.killed);
			continue;
		}
		EXPECT_EQ(c.recvq, ic.left);
	}
}

TEST_F(InputLines, FloodControlHoldsLinesBackWithoutLosingThem)
{
	qrvn::ClassRec cls;
	cls.flood_control = true;
	// The limit of 1048576 bytes is far above the 790 bytes sent, so the client is slowed down and
	// not ended for a flood.
	cls.cc.recv_queue_limit = 1 << 20;
	TestClient c;
	c.cls = &cls;
	c.local.connection_class = &cls.cc;
	std::string input;
	std::vector<std::string> all;
	for (int i = 0; i < 100; i++) {
		input += "REC " + std::to_string(i) + "\r\n";
		all.push_back(std::to_string(i));
	}
	recorded.clear();
	ASSERT_EQ(process_packet(&c.client, input.data(), int(input.size()), 0), 1);
	ASSERT_GT(recorded.size(), 0u);
	// Some lines must run and some must wait, but no exact number is asked for. This also keeps
	// the comparison below from reading past the end of all.
	ASSERT_LT(recorded.size(), all.size());
	EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), all.begin()));
	EXPECT_TRUE(c.in_lag_list);
	/* The CR ended the last line that ran; its LF is an empty line still waiting. */
	std::string rest = "\n";
	// If five lines ran, the queue must be the lone LF and then REC 5 to REC 99, complete with
	// their line ends.
	for (size_t i = recorded.size(); i < all.size(); i++)
		rest += "REC " + all[i] + "\r\n";
	EXPECT_EQ(c.recvq, rest);
}

TEST(IrcFold, AsciiCasemapping)
{
	// Brackets stay as they are, unlike in the rfc1459 casemapping, where they pair with braces.
	EXPECT_EQ(qrvn::irc_fold("NiCk[]"), "nick[]");
	// The bytes of a capital E with acute are not turned into the small letter's, since folding
	// touches ASCII letters alone.
	EXPECT_EQ(qrvn::irc_fold("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");
}

} // namespace
