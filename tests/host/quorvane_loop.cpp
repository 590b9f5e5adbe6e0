// Tests of the event loop: what runs in a pass, in which order, how long it sleeps, and whose events reach whom.
#include "quorvane/server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdint>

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

/* The first pass runs what was due when it began, in deadline order, whatever its timers add or cancel; what they
 * added runs in the next pass by its own deadlines, even one due before every timer of the first pass. */
TEST_F(Loop, TimersThatAddAndCancelTimersKeepEachPassToWhatWasDueAtItsStart)
{
	static const Named earliest{"added for before everything, then cancelled"}, among{"added among the waiting"},
	    again{"added by the second"}, cancelled{"cancelled by the first"}, last{"last of the first pass"};
	static qrvn::TimerId earliest_id, cancelled_id;
	static int64_t past;
	static int passes;
	passes = 0;
	past = qrvn::now_ms() - 1000;
	qrvn::loop_timer_add(
	    past,
	    +[](void *) {
		    ran.push_back("first");
		    earliest_id = qrvn::loop_timer_add(past - 500, record_timer, const_cast<Named *>(&earliest));
		    qrvn::loop_timer_add(past + 20, record_timer, const_cast<Named *>(&among));
		    qrvn::loop_timer_cancel(cancelled_id);
	    },
	    nullptr);
	qrvn::loop_timer_add(
	    past + 5,
	    +[](void *) {
		    ran.push_back("second");
		    qrvn::loop_timer_cancel(earliest_id);
		    qrvn::loop_timer_add(past, record_timer, const_cast<Named *>(&again));
	    },
	    nullptr);
	cancelled_id = qrvn::loop_timer_add(past + 10, record_timer, const_cast<Named *>(&cancelled));
	qrvn::loop_timer_add(past + 30, record_timer, const_cast<Named *>(&last));
	qrvn::loop_before_sleep(+[] {
		ran.push_back("pass " + std::to_string(++passes) + " ends");
		if (passes == 2)
			qrvn::loop_stop();
	});
	qrvn::loop_run();
	const std::vector<std::string> expected = {"first",
	                                           "second",
	                                           "last of the first pass",
	                                           "pass 1 ends",
	                                           "added by the second",
	                                           "added among the waiting",
	                                           "pass 2 ends"};
	EXPECT_EQ(ran, expected);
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

/* Two readable pipes: the handler that runs first closes the other pipe's descriptor and, depending on the case,
 * opens a fresh pipe on that very number and registers it. The closed descriptor's event is already in the batch
 * the loop took; it must not reach whoever holds the number now. */
struct Reuse {
	int fds[2][2] = {{-1, -1}, {-1, -1}}; /* the two pipes, read end first */
	int fresh[2] = {-1, -1};              /* the pipe opened on the closed descriptor's number */
	bool register_fresh = false;
	bool fresh_readable = false;
	int first_events = 0; /* events of the two original pipes' handlers */
	int fresh_events = 0;
};
Reuse reuse;

void on_fresh(void *, uint32_t)
{
	reuse.fresh_events++;
	char byte;
	if (read(reuse.fresh[0], &byte, 1) != 1)
		ADD_FAILURE() << "the fresh descriptor's handler ran though nothing was readable";
}

void on_original(void *arg, uint32_t)
{
	reuse.first_events++;
	const int mine = int(reinterpret_cast<intptr_t>(arg));
	const int other = reuse.fds[1 - mine][0];
	char byte;
	ASSERT_EQ(read(reuse.fds[mine][0], &byte, 1), 1);
	if (reuse.fresh[0] >= 0)
		return;
	qrvn::loop_remove(other);
	close(other);
	ASSERT_EQ(pipe2(reuse.fresh, O_NONBLOCK), 0);
	if (reuse.fresh[0] != other) {
		ASSERT_EQ(dup2(reuse.fresh[0], other), other) << "the fresh pipe takes the closed descriptor's number";
		close(reuse.fresh[0]);
		reuse.fresh[0] = other;
	}
	reuse.fds[1 - mine][0] = -1;
	if (reuse.fresh_readable) {
		ASSERT_EQ(write(reuse.fresh[1], "x", 1), 1);
	}
	if (reuse.register_fresh) {
		ASSERT_TRUE(qrvn::loop_add(other, EPOLLIN, on_fresh, nullptr));
	}
}

TEST_F(Loop, AnEventOfAClosedDescriptorNeverReachesItsNextOwner)
{
	struct Case {
		const char *name;
		bool register_fresh;
		bool fresh_readable;
		int fresh_events; /* in the one pass */
	} cases[] = {
	    {"closed and not registered again", false, false, 0},
	    {"the number registered again, nothing to read on it", true, false, 0},
	    /* Readable at once, but the stale event is not its own: its first event comes with the next wait. */
	    {"the number registered again with a byte to read", true, true, 0},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		reuse = Reuse{};
		reuse.register_fresh = k.register_fresh;
		reuse.fresh_readable = k.fresh_readable;
		for (int i = 0; i < 2; i++) {
			ASSERT_EQ(pipe(reuse.fds[i]), 0);
			ASSERT_EQ(write(reuse.fds[i][1], "x", 1), 1);
			ASSERT_TRUE(qrvn::loop_add(reuse.fds[i][0], EPOLLIN, on_original,
			                           reinterpret_cast<void *>(intptr_t(i))));
		}
		qrvn::loop_before_sleep(qrvn::loop_stop);
		qrvn::loop_run();
		EXPECT_EQ(reuse.first_events, 1) << "the first handler closed the other's descriptor";
		EXPECT_EQ(reuse.fresh_events, k.fresh_events);
		for (auto &p : reuse.fds)
			for (int fd : p)
				if (fd >= 0)
					close(fd);
		for (int fd : reuse.fresh)
			if (fd >= 0) {
				qrvn::loop_remove(fd);
				close(fd);
			}
		qrvn::loop_close();
		ASSERT_TRUE(qrvn::loop_init());
	}
}
