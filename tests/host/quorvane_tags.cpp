// The client-only tags a received line carries on, and the tags put before a line for a client's capabilities.
#include "quorvane/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

namespace
{

// Checks message tags in both directions. tags_client_only filters the tag text a client sent, and
// tags_for builds the prefix of an outgoing line from the recipient's capability bits and the
// event's OutTags. One event is handed to several recipients in turn, so the cases also show that
// nothing of one recipient's prefix leaks into the next. The makers of message ids and times are
// checked by the form of their text and by comparing two calls.
TEST(ClientTags, KeepsOnlyWellFormedClientOnlyTags)
{
	struct Case {
		const char *name;
		std::string tags; /* the text after '@' */
		bool fits;
		std::string kept;
	};
	// A malformed tag is dropped alone and the others stay, in their order. In the two length
	// cases "+x=" takes 3 bytes, so CLIENT_TAGS_MAX - 3 letters fill the limit exactly and one
	// letter more makes the call return false.
	const Case cases[] = {
	    {"one client tag", "+draft/react=x", true, "+draft/react=x"},
	    {"server tags dropped", "time=2001-01-01T00:00:00.000Z;msgid=1;+a=1", true, "+a=1"},
	    {"a tag without a value", "+typing", true, "+typing"},
	    {"an empty value", "+a=", true, "+a="},
	    {"escaped value as sent", "+k=v\\sw\\:x", true, "+k=v\\sw\\:x"},
	    {"vendor with dots and digits", "+irc.example-2.net/n-1=4", true, "+irc.example-2.net/n-1=4"},
	    {"order kept", "+b=2;+a=1", true, "+b=2;+a=1"},
	    {"a lone plus", "+;+ok", true, "+ok"},
	    {"an empty name after a vendor", "+v/=1;+ok", true, "+ok"},
	    {"an empty vendor", "+/n=1;+ok", true, "+ok"},
	    {"underscore in a name", "+a_b=3;+ok", true, "+ok"},
	    {"empty tags between semicolons", ";;+a;;", true, "+a"},
	    {"nothing at all", "", true, ""},
	    {"the longest tag data", "+x=" + std::string(qrvn::CLIENT_TAGS_MAX - 3, 'a'), true,
	     "+x=" + std::string(qrvn::CLIENT_TAGS_MAX - 3, 'a')},
	    {"one byte more", "+x=" + std::string(qrvn::CLIENT_TAGS_MAX - 2, 'a'), false, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Starts filled, so a call that appended to it, or left it alone when no tag is kept,
		// would fail.
		std::string out = "left over";
		EXPECT_EQ(qrvn::tags_client_only(c.tags, out), c.fits);
		// After a refusal the content of out is left unchecked, so callers cannot count on it.
		if (c.fits) {
			EXPECT_EQ(out, c.kept);
		}
	}
}

TEST(OutgoingTags, FollowTheClientsCapabilities)
{
	const qrvn::OutTags event{"2026-12-23T18:00:00.000Z", "+a=1;+b", "id1"};
	const qrvn::OutTags bare_message{"2026-12-23T18:00:00.000Z", "", "id2"};
	struct Case {
		const char *name;
		unsigned caps;
		const qrvn::OutTags *event; /* null: a line that is no event */
		std::string want;           /* a regular expression */
	};
	/* One event serves several recipients in turn, as a line to a channel does. */
	const Case cases[] = {
	    {"no capabilities", 0, &event, ""},
	    {"server-time takes the event's time", qrvn::CAP_SERVER_TIME, &event, "@time=2026-12-23T18:00:00\\.000Z "},
	    {"server-time without an event: now", qrvn::CAP_SERVER_TIME, nullptr,
	     "@time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "},
	    {"message-tags alone", qrvn::CAP_MESSAGE_TAGS, &event, "@msgid=id1;\\+a=1;\\+b "},
	    {"message-tags without an event", qrvn::CAP_MESSAGE_TAGS, nullptr, ""},
	    {"message-tags and a message without client tags", qrvn::CAP_MESSAGE_TAGS, &bare_message, "@msgid=id2 "},
	    {"both", qrvn::CAP_SERVER_TIME | qrvn::CAP_MESSAGE_TAGS, &event,
	     "@time=2026-12-23T18:00:00\\.000Z;msgid=id1;\\+a=1;\\+b "},
	    {"no capabilities again after others", 0, &event, ""},
	    {"other capabilities add nothing", qrvn::CAP_ECHO_MESSAGE | qrvn::CAP_MULTI_PREFIX | qrvn::CAP_AWAY_NOTIFY,
	     &event, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		qrvn::ClientRec to;
		to.caps = c.caps;
		std::string got(qrvn::tags_for(&to, c.event));
		// regex_match must cover the whole text, so the space that ends the tags is checked too,
		// and an empty pattern accepts only an empty result.
		EXPECT_TRUE(std::regex_match(got, std::regex(c.want))) << got;
	}
}

TEST(OutgoingTags, EveryRecipientOfOneEventGetsTheSameTime)
{
	// The event carries no time of its own, so the time taken for the first recipient has to be
	// kept for the second.
	const qrvn::OutTags event{"", "", "id"};
	qrvn::ClientRec first, second;
	first.caps = qrvn::CAP_SERVER_TIME;
	second.caps = qrvn::CAP_SERVER_TIME | qrvn::CAP_MESSAGE_TAGS;
	const std::string to_first(qrvn::tags_for(&first, &event));
	// Long enough for the millisecond to change: a time read afresh for the second recipient would
	// differ.
	std::this_thread::sleep_for(std::chrono::milliseconds(3));
	const std::string to_second(qrvn::tags_for(&second, &event));
	// The first text is "@time=T "; without its last space and with ";msgid=id " added it must
	// equal the second.
	EXPECT_EQ(to_second, to_first.substr(0, to_first.size() - 1) + ";msgid=id ");
}

TEST(MessageIds, DifferAndNeedNoEscaping)
{
	const std::string first = qrvn::tags_msgid();
	const std::string second = qrvn::tags_msgid();
	EXPECT_NE(first, second);
	// Twenty characters of 0-9 and a-v, then a decimal number. As the prefix is shared within a
	// run, only the number tells two ids apart.
	EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-v]{20}[0-9]+"))) << first;
	EXPECT_EQ(first.substr(0, 20), second.substr(0, 20)) << "one run draws its prefix once";
}

TEST(OutgoingTags, BotTagGoesToClientsOfMessageTags)
{
	struct Case {
		const char *name;
		unsigned caps;
		const char *client_only;
		std::string want;
	};
	const Case cases[] = {
	    {"message-tags alone", qrvn::CAP_MESSAGE_TAGS, "", "@bot "},
	    {"between the time and client-only tags", qrvn::CAP_SERVER_TIME | qrvn::CAP_MESSAGE_TAGS, "+a=1",
	     "@time=2026-12-23T18:00:00.000Z;bot;+a=1 "},
	    {"before client-only tags", qrvn::CAP_MESSAGE_TAGS, "+a=1", "@bot;+a=1 "},
	    {"not without message-tags", qrvn::CAP_SERVER_TIME, "+a=1", "@time=2026-12-23T18:00:00.000Z "},
	    {"nothing without capabilities", 0, "", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// No message id is given here, and none of the wanted texts has a msgid tag.
		qrvn::OutTags event{"2026-12-23T18:00:00.000Z", c.client_only};
		// Set in every case, so the capabilities alone decide whether the tag is sent.
		event.bot = true;
		qrvn::ClientRec to;
		to.caps = c.caps;
		EXPECT_EQ(std::string(qrvn::tags_for(&to, &event)), c.want);
	}
}

TEST(ServerTime, FollowsTheClockToTheMillisecond)
{
	const std::regex form("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z");
	const std::string first = qrvn::tags_time_now();
	std::this_thread::sleep_for(std::chrono::milliseconds(3));
	const std::string later = qrvn::tags_time_now();
	EXPECT_TRUE(std::regex_match(first, form)) << first;
	EXPECT_TRUE(std::regex_match(later, form)) << later;
	// Every field has a fixed width and runs from year down to millisecond, so comparing the texts
	// compares the times.
	EXPECT_LT(first, later) << "the text of an earlier millisecond is not given again";
}

} // namespace
