// Tests of the event loop's timers and steps: what runs in a pass, in which order, and how long it sleeps.
#include "quorvane/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

std::vector<std::string> ran;

struct Named {
	const char *name;
	bool stops = false; /* ends loop_run after this pass */
};

void record_timer(void *arg)
{
	const Named *n = static_cast<const Named *>(arg);
	ran.push_back(n->name);
	if (n->stops)
		qrvn::loop_stop();
}

class Loop : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ran.clear();
		ASSERT_TRUE(qrvn::loop_init());
	}
	void TearDown() override
	{
		qrvn::loop_close();
	}
};

/* Deadlines lie in the past, so that every pass runs at once and nothing depends on the clock's speed. */
TEST_F(Loop, DueTimersRunEarliestFirstThenTheStepsInTheirOrder)
{
	static const Named late{"late", true}, early{"early"}, same_a{"same deadline, added first"},
	    same_b{"same deadline, added second"}, cancelled{"cancelled"};
	const int64_t past = qrvn::now_ms() - 1000;
	qrvn::loop_timer_add(past + 30, record_timer, const_cast<Named *>(&late));
	qrvn::loop_timer_add(past + 10, record_timer, const_cast<Named *>(&same_a));
	qrvn::TimerId gone = qrvn::loop_timer_add(past + 5, record_timer, const_cast<Named *>(&cancelled));
	qrvn::loop_timer_add(past + 10, record_timer, const_cast<Named *>(&same_b));
	qrvn::loop_timer_add(past, record_timer, const_cast<Named *>(&early));
	qrvn::loop_timer_cancel(gone);
	qrvn::loop_timer_cancel(gone);
	qrvn::loop_timer_cancel(0);
	qrvn::loop_before_sleep(+[] { ran.push_back("first step"); });
	qrvn::loop_before_sleep(+[] { ran.push_back("second step"); });
	qrvn::loop_run();
	const std::vector<std::string> expected = {
	    "early", "same deadline, added first", "same deadline, added second", "late", "first step", "second step"};
	EXPECT_EQ(ran, expected);
}

TEST_F(Loop, ATimerAddedWhileTimersRunWaitsForTheNextPass)
{
	static const Named again{"added by the first", true};
	static int passes;
	passes = 0;
	qrvn::loop_timer_add(
	    qrvn::now_ms() - 1,
	    +[](void *) {
		    ran.push_back("first");
		    qrvn::loop_timer_add(qrvn::now_ms() - 1, record_timer, const_cast<Named *>(&again));
	    },
	    nullptr);
	qrvn::loop_before_sleep(+[] { ran.push_back("pass " + std::to_string(++passes) + " ends"); });
	qrvn::loop_run();
	const std::vector<std::string> expected = {"first", "pass 1 ends", "added by the first", "pass 2 ends"};
	EXPECT_EQ(ran, expected);
}

TEST_F(Loop, ATimerMayCancelAnotherDueInTheSamePass)
{
	static const Named victim{"victim"};
	static qrvn::TimerId victim_id;
	const int64_t past = qrvn::now_ms() - 100;
	qrvn::loop_timer_add(
	    past,
	    +[](void *) {
		    ran.push_back("canceller");
		    qrvn::loop_timer_cancel(victim_id);
		    qrvn::loop_stop();
	    },
	    nullptr);
	victim_id = qrvn::loop_timer_add(past + 1, record_timer, const_cast<Named *>(&victim));
	qrvn::loop_run();
	EXPECT_EQ(ran, std::vector<std::string>{"canceller"});
}

TEST_F(Loop, TheEarliestTimerDecidesTheSleep)
{
	EXPECT_EQ(qrvn::loop_wait_ms(), 1000) << "without timers";
	qrvn::TimerId far = qrvn::loop_timer_add(qrvn::now_ms() + 60000, record_timer, nullptr);
	EXPECT_EQ(qrvn::loop_wait_ms(), 1000) << "a timer beyond a second away";
	qrvn::TimerId soon = qrvn::loop_timer_add(qrvn::now_ms() + 300, record_timer, nullptr);
	EXPECT_LE(qrvn::loop_wait_ms(), 300) << "a timer 300 ms away";
	qrvn::TimerId due = qrvn::loop_timer_add(qrvn::now_ms() - 5, record_timer, nullptr);
	EXPECT_EQ(qrvn::loop_wait_ms(), 0) << "a timer that is due";
	qrvn::loop_timer_cancel(due);
	qrvn::loop_timer_cancel(soon);
	EXPECT_EQ(qrvn::loop_wait_ms(), 1000) << "the earlier ones cancelled";
	qrvn::loop_timer_cancel(far);
	EXPECT_EQ(qrvn::loop_wait_ms(), 1000);
}

} // namespace
