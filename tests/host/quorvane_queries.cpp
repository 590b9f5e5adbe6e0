// The WHOWAS history: newest first and bounded; HELP's texts, one for every command.
#include "quorvane/irc/irc.h"

#include <gtest/gtest.h>

namespace
{

// Checks two kinds of server-wide state by filling them through the server's own calls and reading
// the results back. The WHOWAS list is filled one nick at a time, and the command table by
// irc_register_commands, from which help_text takes its answers. Both outlive a test, so each test
// empties what it filled.
TEST(Whowas, KeepsTheNewestUpToItsBound)
{
	// The counts lie on both sides of the bound. With seven entries too many, n0 to n6 must have
	// dropped off, leaving n7 at the back.
	const size_t counts[] = {1, qrvn::WHOWAS_HISTORY - 1, qrvn::WHOWAS_HISTORY, qrvn::WHOWAS_HISTORY + 7};
	for (size_t count : counts) {
		SCOPED_TRACE(count);
		qrvn::g.whowas.clear();
		qrvn::ClientRec c;
		for (size_t i = 0; i < count; i++) {
			c.nick = "n" + std::to_string(i);
			qrvn::irc::whowas_record(&c);
		}
		size_t kept = std::min(count, qrvn::WHOWAS_HISTORY);
		ASSERT_EQ(qrvn::g.whowas.size(), kept);
		EXPECT_EQ(qrvn::g.whowas.front().nick, "n" + std::to_string(count - 1));
		EXPECT_EQ(qrvn::g.whowas.back().nick, "n" + std::to_string(count - kept));
	}
	qrvn::g.whowas.clear();
}

TEST(Help, EveryCommandHasItsTextWithinTheWidth)
{
	qrvn::irc_register_commands();
	const std::vector<std::string> names = qrvn::command_names();
	ASSERT_FALSE(names.empty());
	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		const std::vector<std::string> lines = qrvn::irc::help_text(name);
		EXPECT_FALSE(lines.empty());
		for (const std::string &line : lines) {
			EXPECT_LE(line.size(), qrvn::irc::HELP_WIDTH) << line;
			EXPECT_EQ(line.find('`'), std::string::npos) << line;
		}
	}
	qrvn::commands_clear();
}

TEST(Help, TextsComeFromTheCommandTable)
{
	qrvn::irc_register_commands();
	struct Case {
		const char *command;
		std::vector<std::string> want;
	};
	const Case cases[] = {
	    {"PING", {"answered with PONG", "It works before registration too."}},
	    {"LINKS",
	     {"LINKS [[SERVER] MASK]: the servers of the network (364, 365): this one alone,",
	      "which links to no other"}},
	    {"HELPOP", {"the same as HELP"}},
	    {"NOSUCH", {}},
	};
	// NOSUCH is in no table and wants an empty list, so above an empty list means a command
	// without text.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.command);
		EXPECT_EQ(qrvn::irc::help_text(c.command), c.want);
	}
	qrvn::commands_clear();
}

} // namespace
