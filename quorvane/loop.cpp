// The event loop: one epoll set, a handler table indexed by descriptor, and the once-a-second tick.
#include "quorvane/server.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qrvn
{

namespace
{

struct Handler {
	EventFunc func = nullptr;
	void *arg = nullptr;
};

struct Loop {
	int epfd = -1;
	std::vector<Handler> by_fd;
	bool running = false;
	time_t last_tick = 0;
};

Loop loop;

/* Events taken per epoll_wait: enough to drain a busy second without starving the tick. */
constexpr int EVENTS_PER_WAIT = 256;
/* The longest sleep, so that timeouts and the tick run even on a quiet server. */
constexpr int MAX_WAIT_MS = 1000;

} // namespace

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
}

bool loop_add(int fd, uint32_t events, EventFunc func, void *arg)
{
	struct epoll_event ev {
	};
	ev.events = events;
	ev.data.fd = fd;
	if (epoll_ctl(loop.epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
		log_line(ULOG_ERROR, "loop", "EPOLL_ADD_FAILED", std::string("epoll_ctl: ") + strerror(errno));
		return false;
	}
	if (size_t(fd) >= loop.by_fd.size())
		loop.by_fd.resize(fd + 64);
	loop.by_fd[fd] = {func, arg};
	return true;
}

void loop_modify(int fd, uint32_t events)
{
	struct epoll_event ev {
	};
	ev.events = events;
	ev.data.fd = fd;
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

static int wait_time()
{
	int wait = MAX_WAIT_MS;
	int64_t now = now_ms();
	for (ClientRec *c : g.lagged) {
		int64_t left = c->lag_until - now;
		if (left < wait)
			wait = left < 0 ? 0 : int(left);
	}
	return wait;
}

void loop_run()
{
	loop.running = true;
	struct epoll_event events[EVENTS_PER_WAIT];
	while (loop.running) {
		int n = epoll_wait(loop.epfd, events, EVENTS_PER_WAIT, wait_time());
		if (n < 0 && errno != EINTR) {
			log_line(ULOG_FATAL, "loop", "EPOLL_WAIT_FAILED",
			         std::string("epoll_wait: ") + strerror(errno));
			return;
		}
		for (int i = 0; i < n; i++) {
			int fd = events[i].data.fd;
			/* An earlier event of this batch may have removed the descriptor. */
			if (size_t(fd) >= loop.by_fd.size() || !loop.by_fd[fd].func)
				continue;
			Handler h = loop.by_fd[fd];
			h.func(h.arg, events[i].events);
			clients_reap();
		}
		client_run_lagged();
		time_t now = now_s();
		if (now != loop.last_tick) {
			loop.last_tick = now;
			clients_tick();
			dns_tick();
		}
		flush_pending();
		clients_reap();
	}
}

} // namespace qrvn
