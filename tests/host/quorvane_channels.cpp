// Ban and WHO masks against nick!user@host, ban masks completed to their full form, members' status prefixes, and
// the clients that share a channel with one.
#include "quorvane/irc/irc.h"
#include "quorvane/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Table tests for the mask matcher, the completion of ban masks, the status prefix of a member and
// the walk over a client's peers. Each row carries a name that SCOPED_TRACE adds to a failure, and
// EXPECT_EQ lets the remaining rows run after one. The mask tests pass plain strings; the other
// two build client and channel records in place and link them by pointer, without a socket or the
// event loop.
struct MatchCase {
	const char *name;
	const char *mask;
	const char *text;
	bool match;
};

TEST(IrcMask, MatchesWildcards)
{
	// In the backtracking row, "xabyabac" matches "*ab*ac" only if the second star grows: after
	// the first "ab" it tries the next 'a', finds 'b' where 'c' is due, and must go on to take
	// "yab" before the final "ac".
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

// A missing part becomes '*'. Without '!' the place of the text depends on '@': "bob" is taken as
// a nick, but "~u@host" as user and host, giving "*!~u@host".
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
		// The other member stands first in all three lists with both statuses, so a lookup that
		// took the first entry instead of the member asked for would fail the plain rows.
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

// Peers come in the order met, channel by channel: for "cab" and "bdc" the first gives a and b,
// the second adds only d, and c itself is left out.
TEST(IrcPeers, EveryClientSharingAChannelOnceInTheOrderMet)
{
	struct PeersCase {
		const char *name;
		std::vector<std::string> channels; /* the members of each of c's channels, 'c' itself among them */
		std::string peers;
	};
	const PeersCase cases[] = {
	    {"alone in a channel", {"c"}, ""},
	    {"no channel", {}, ""},
	    {"one channel", {"acb"}, "ab"},
	    {"a member of two shared channels once", {"cab", "bdc"}, "abd"},
	    {"the same members in every channel", {"abc", "cab", "bca"}, "ab"},
	    {"disjoint channels", {"ca", "cb", "cd"}, "abd"},
	};
	for (const PeersCase &k : cases) {
		SCOPED_TRACE(k.name);
		// One client for each lowercase letter, so a letter's offset from 'a' is its index. Both
		// vectors get their full size here, as growing them later would invalidate the pointers
		// the records hold to each other.
		std::vector<qrvn::ClientRec> clients(26);
		std::vector<qrvn::Channel> channels(k.channels.size());
		qrvn::ClientRec &c = clients['c' - 'a'];
		for (size_t i = 0; i < channels.size(); i++) {
			for (char m : k.channels[i])
				channels[i].members.push_back(&clients[size_t(m - 'a')]);
			// Membership is linked both ways: the channel lists its members, and c lists the
			// channel. The other clients get no channel list, as the walk starts from c.
			c.channels.push_back(&channels[i]);
		}
		// Twice: a second walk finds the same clients although the first one marked them.
		for (int walk = 0; walk < 2; walk++) {
			std::string got;
			// The distance from the start of the vector turns a pointer back into its letter.
			for (qrvn::ClientRec *p : qrvn::irc::peers(&c))
				got += char('a' + (p - clients.data()));
			EXPECT_EQ(got, k.peers);
		}
	}
}

} // namespace
