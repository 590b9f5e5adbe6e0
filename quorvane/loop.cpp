// The event loop: one epoll set, a handler table indexed by descriptor, timers, and the steps of each pass.
#include "quorvane/server.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace qrvn
{

namespace
{

/* A descriptor's registration. Its generation rides in each event beside the descriptor: a descriptor closed
 * by an earlier event of a batch may be open again, for someone else, when its own event comes up, and the
 * event of the closed one must not reach the new owner. */
struct Handler {
	EventFunc func = nullptr;
	void *arg = nullptr;
	uint32_t generation = 0;
};

struct Timer {
	TimerFunc func;
	void *arg;
};

/* Timers by deadline, then by id: those of one deadline run in the order they were added. */
using TimerKey = std::pair<int64_t, TimerId>;

struct Loop {
	int epfd = -1;
	std::vector<Handler> by_fd;
	bool running = false;
	std::map<TimerKey, Timer> timers;
	std::map<TimerId, int64_t> deadline_of; /* the deadline of each waiting timer, to find it by id */
	TimerId last_id = 0;
	uint32_t last_generation = 0; /* of the latest registration; wraps after four billion of them */
	std::vector<StepFunc> after_event;
	std::vector<StepFunc> before_sleep;
	size_t spent = 0;       /* the work of this pass, in loop_spend's units */
	bool work_left = false; /* a step left work for the next pass, which then does not sleep */
	int64_t wake_by = 0;    /* a step's deadline for the next wait (now_us time); 0: none */
	int64_t slept_us = 0;   /* how long this pass's wait lasted */
};

Loop loop;

/* Events taken per epoll_wait: a crowd ready at once (thousands quitting together) is gone through in a few passes,
 * so a bystander's event, which the kernel reports behind theirs, waits a few passes and not dozens. Handling an
 * event is cheap; what it makes for others is bounded by the pass's work. */
constexpr int EVENTS_PER_WAIT = 1024;
/* The longest sleep, so that the before-sleep steps (timeouts, the tick) run even on a quiet server. */
constexpr int MAX_WAIT_MS = 1000;
/* The work of one pass (loop_spend's units: about a line queued for a client each) before the work that is left
 * (exits, backlogs) waits for the next pass, after this one's output has gone out. Through a storm of 5000 clients
 * joining one channel and then quitting (release build), a bystander's round trip, which may wait for the rest of
 * one pass and then a few more while the kernel reports the crowd's events before its own, stayed under 25 ms at
 * p99 with this much; twice as much doubled that. */
constexpr size_t PASS_WORK = 4096;

uint64_t event_data(int fd, uint32_t generation)
{
	return uint64_t(generation) << 32 | uint32_t(fd);
}

} // namespace

int64_t now_us()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

time_t now_s()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec;
}

bool loop_init()
{
	loop.epfd = epoll_create1(EPOLL_CLOEXEC);
	if (loop.epfd < 0) {
		log_line(ULOG_FATAL, "loop", "EPOLL_CREATE_FAILED", std::string("epoll_create1: ") + strerror(errno));
		return false;
	}
	return true;
}

void loop_close()
{
	if (loop.epfd >= 0)
		close(loop.epfd);
	loop.epfd = -1;
	loop.by_fd.clear();
	loop.by_fd.shrink_to_fit();
	loop.timers.clear();
	loop.deadline_of.clear();
	loop.after_event.clear();
	loop.before_sleep.clear();
}

bool loop_add(int fd, uint32_t events, EventFunc func, void *arg)
{
	if (++loop.last_generation == 0) /* 0 marks a free entry */
		++loop.last_generation;
	const uint32_t generation = loop.last_generation;
	struct epoll_event ev {
	};
	ev.events = events;
	ev.data.u64 = event_data(fd, generation);
	if (epoll_ctl(loop.epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
		log_line(ULOG_ERROR, "loop", "EPOLL_ADD_FAILED", std::string("epoll_ctl: ") + strerror(errno));
		return false;
	}
	if (size_t(fd) >= loop.by_fd.size())
		loop.by_fd.resize(fd + 64);
	loop.by_fd[fd] = {func, arg, generation};
	return true;
}

void loop_modify(int fd, uint32_t events)
{
	if (size_t(fd) >= loop.by_fd.size() || !loop.by_fd[fd].func)
		return;
	struct epoll_event ev {
	};
	ev.events = events;
	ev.data.u64 = event_data(fd, loop.by_fd[fd].generation);
	epoll_ctl(loop.epfd, EPOLL_CTL_MOD, fd, &ev);
}

void loop_remove(int fd)
{
	epoll_ctl(loop.epfd, EPOLL_CTL_DEL, fd, nullptr);
	if (size_t(fd) < loop.by_fd.size())
		loop.by_fd[fd] = {};
}

void loop_stop()
{
	loop.running = false;
}

TimerId loop_timer_add(int64_t at_ms, TimerFunc func, void *arg)
{
	TimerId id = ++loop.last_id;
	loop.timers[{at_ms, id}] = {func, arg};
	loop.deadline_of[id] = at_ms;
	return id;
}

void loop_timer_cancel(TimerId id)
{
	auto it = loop.deadline_of.find(id);
	if (it == loop.deadline_of.end())
		return;
	loop.timers.erase({it->second, id});
	loop.deadline_of.erase(it);
}

void loop_after_event(StepFunc step)
{
	loop.after_event.push_back(step);
}

void loop_before_sleep(StepFunc step)
{
	loop.before_sleep.push_back(step);
}

void loop_spend(size_t units)
{
	loop.spent += units;
}

size_t loop_spent()
{
	return loop.spent;
}

bool loop_pass_full()
{
	return loop.spent >= PASS_WORK;
}

void loop_work_left()
{
	loop.work_left = true;
}

void loop_wake_by(int64_t at_us)
{
	if (!loop.wake_by || at_us < loop.wake_by)
		loop.wake_by = at_us;
}

int64_t loop_slept_us()
{
	return loop.slept_us;
}

int loop_wait_ms()
{
	if (loop.work_left)
		return 0;
	int64_t left = MAX_WAIT_MS;
	if (!loop.timers.empty())
		left = std::min(left, loop.timers.begin()->first.first - now_ms());
	/* Rounded up: a wait that ended before the deadline would find nothing due. */
	if (loop.wake_by)
		left = std::min(left, (loop.wake_by - now_us() + 999) / 1000);
	return left < 0 ? 0 : int(left);
}

namespace
{

/* Only timers that were there when the pass began run in it: one that adds itself again for now waits a pass. The
 * due ones are listed first and each looked up again before it runs, since a timer may cancel others; a walk of
 * the map from its start after each timer would pass the timers added meanwhile again and again. */
void run_due_timers()
{
	const int64_t now = now_ms();
	std::vector<TimerKey> due;
	for (auto it = loop.timers.begin(); it != loop.timers.end() && it->first.first <= now; ++it)
		due.push_back(it->first);
	for (const TimerKey &key : due) {
		auto it = loop.timers.find(key);
		if (it == loop.timers.end())
			continue;
		Timer t = it->second;
		loop.deadline_of.erase(key.second);
		loop.timers.erase(it);
		t.func(t.arg);
	}
}

void run_steps(const std::vector<StepFunc> &steps)
{
	for (size_t i = 0; i < steps.size(); i++)
		steps[i]();
}

} // namespace

void loop_run()
{
	loop.running = true;
	struct epoll_event events[EVENTS_PER_WAIT];
	while (loop.running) {
		const int64_t before = now_us();
		int n = epoll_wait(loop.epfd, events, EVENTS_PER_WAIT, loop_wait_ms());
		loop.slept_us = now_us() - before;
		if (n < 0 && errno != EINTR) {
			log_line(ULOG_FATAL, "loop", "EPOLL_WAIT_FAILED",
			         std::string("epoll_wait: ") + strerror(errno));
			return;
		}
		loop.spent = 0;
		loop.work_left = false;
		loop.wake_by = 0;
		for (int i = 0; i < n; i++) {
			const int fd = int(uint32_t(events[i].data.u64));
			const uint32_t generation = uint32_t(events[i].data.u64 >> 32);
			/* An earlier event of this batch may have removed the descriptor, or registered it anew. */
			if (size_t(fd) >= loop.by_fd.size() || loop.by_fd[fd].generation != generation)
				continue;
			Handler h = loop.by_fd[fd];
			h.func(h.arg, events[i].events);
			run_steps(loop.after_event);
		}
		run_due_timers();
		run_steps(loop.before_sleep);
	}
}

} // namespace qrvn
