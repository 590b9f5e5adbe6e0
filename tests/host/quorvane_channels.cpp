// Ban and WHO masks against nick!user@host, ban masks completed to their full form, and members' status prefixes.
#include "quorvane/server.h"

#include <gtest/gtest.h>

namespace
{

struct MatchCase {
	const char *name;
	const char *mask;
	const char *text;
	bool match;
};

TEST(IrcMask, MatchesWildcards)
{
	const MatchCase cases[] = {
	    {"exact", "bob!~u@host", "bob!~u@host", true},
	    {"case folded", "BOB!~U@HOST", "bob!~u@host", true},
	    {"star matches a run", "*!*@host", "bob!~u@host", true},
	    {"star matches nothing", "bob*!~u@host", "bob!~u@host", true},
	    {"lone star matches all", "*", "anything at all", true},
	    {"star matches empty text", "*", "", true},
	    {"question mark is one byte", "b?b!*@*", "bob!~u@host", true},
	    {"question mark is not zero bytes", "bo?b!*@*", "bob!~u@host", false},
	    {"question mark needs a byte at the end", "bob?", "bob", false},
	    {"star backtracks past a false start", "*ab*ac", "xabyabac", true},
	    {"star must leave the tail", "*@host", "bob!~u@hostname", false},
	    {"prefix differs", "alice!*@*", "bob!~u@host", false},
	    {"text longer than mask", "bob", "bobby", false},
	    {"mask longer than text", "bobby", "bob", false},
	    {"many stars", "**!**@**", "bob!~u@host", true},
	    {"address mask", "*!*@127.0.0.*", "bob!~u@127.0.0.1", true},
	    {"address mask of another net", "*!*@127.0.0.*", "bob!~u@127.0.1.1", false},
	    {"empty mask matches only empty text", "", "", true},
	    {"empty mask against text", "", "x", false},
	};
	for (const MatchCase &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(qrvn::irc_mask_match(c.mask, c.text), c.match);
	}
}

struct BanCase {
	const char *name;
	const char *given;
	const char *full;
};

TEST(IrcMask, CompletesBanMasks)
{
	const BanCase cases[] = {
	    {"a nick", "bob", "bob!*@*"},
	    {"a nick pattern", "b?b*", "b?b*!*@*"},
	    {"user and host", "~u@host", "*!~u@host"},
	    {"nick and user", "bob!~u", "bob!~u@*"},
	    {"already full", "bob!~u@host", "bob!~u@host"},
	    {"full with stars", "*!*@127.0.0.*", "*!*@127.0.0.*"},
	};
	for (const BanCase &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(qrvn::irc_ban_mask(c.given), c.full);
	}
}

} // namespace

namespace
{

struct PrefixCase {
	const char *name;
	bool op;
	bool voice;
	bool all;
	const char *prefix;
};

TEST(IrcMemberPrefix, HighestOrEveryStatus)
{
	const PrefixCase cases[] = {
	    {"plain member", false, false, false, ""},
	    {"plain member, all", false, false, true, ""},
	    {"voiced", false, true, false, "+"},
	    {"voiced, all", false, true, true, "+"},
	    {"operator", true, false, false, "@"},
	    {"operator, all", true, false, true, "@"},
	    {"operator and voiced shows the highest", true, true, false, "@"},
	    {"operator and voiced, all, highest first", true, true, true, "@+"},
	};
	for (const PrefixCase &c : cases) {
		SCOPED_TRACE(c.name);
		qrvn::ClientRec member, other;
		qrvn::Channel ch;
		ch.members = {&other, &member};
		ch.ops = {&other};
		ch.voices = {&other};
		if (c.op)
			ch.ops.push_back(&member);
		if (c.voice)
			ch.voices.push_back(&member);
		EXPECT_EQ(qrvn::irc_member_prefix(&ch, &member, c.all), c.prefix);
	}
}

} // namespace
