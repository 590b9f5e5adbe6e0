// The WHOWAS history: newest first and bounded.
#include "quorvane/irc/irc.h"

#include <gtest/gtest.h>

namespace
{

TEST(Whowas, KeepsTheNewestUpToItsBound)
{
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

} // namespace
