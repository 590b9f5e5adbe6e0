// The IRC line parser and its casemapping.
#include "quorvane/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct ParseCase {
	const char *name;
	const char *line;
	bool ok;
	const char *command;
	std::vector<std::string> params;
};

std::vector<std::string> params_of(const qrvn::IrcMessage &m)
{
	std::vector<std::string> out;
	for (int i = 0; i < m.count; i++)
		out.emplace_back(m.params[i]);
	return out;
}

TEST(IrcParse, SplitsCommandAndParameters)
{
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
		if (!c.ok)
			continue;
		EXPECT_STREQ(m.command, c.command);
		EXPECT_EQ(params_of(m), c.params);
		EXPECT_EQ(m.params[m.count], nullptr);
	}
}

TEST(IrcFold, AsciiCasemapping)
{
	EXPECT_EQ(qrvn::irc_fold("NiCk[]"), "nick[]");
	EXPECT_EQ(qrvn::irc_fold("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");
}

} // namespace
