// Work off the loop: one worker thread runs long jobs (a password hash) and hands each result back to the loop.
#include "quorvane/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qrvn
{

namespace
{

struct Job {
	uint64_t id;
	Work work;
};

struct Finished {
	uint64_t id;
	WorkDone done;
};

/* What the two threads share, under lock; the eventfd wakes the loop when finished work is there. */
struct Shared {
	std::mutex lock;
	std::condition_variable wake;
	std::deque<Job> jobs;
	std::vector<Finished> finished;
	bool stopping = false;
};

Shared shared;
std::thread thread;
int wake_fd = -1;
/* The loop's own: the owner of each job not yet finished, null once forgotten. */
std::unordered_map<uint64_t, const void *> owners;
uint64_t last_id = 0;

void run_jobs()
{
	std::unique_lock<std::mutex> held(shared.lock);
	for (;;) {
		shared.wake.wait(held, [] { return shared.stopping || !shared.jobs.empty(); });
		if (shared.stopping)
			return;
		Job job = std::move(shared.jobs.front());
		shared.jobs.pop_front();
		held.unlock();
		Finished f{job.id, job.work()};
		job.work = nullptr; /* its copies go with the thread that used them */
		held.lock();
		shared.finished.push_back(std::move(f));
		const uint64_t one = 1;
		/* Only a counter at its maximum refuses, and then the loop has a wake-up waiting anyway. */
		if (write(wake_fd, &one, sizeof one) < 0 && errno != EAGAIN)
			log_line(ULOG_ERROR, "worker", "WORKER_WAKE_FAILED",
			         std::string("eventfd: ") + strerror(errno));
	}
}

void on_finished(void *, uint32_t)
{
	uint64_t count;
	while (read(wake_fd, &count, sizeof count) == ssize_t(sizeof count))
		;
	std::vector<Finished> now;
	{
		std::lock_guard<std::mutex> held(shared.lock);
		now.swap(shared.finished);
	}
	for (Finished &f : now) {
		auto it = owners.find(f.id);
		if (it == owners.end())
			continue;
		const bool wanted = it->second != nullptr;
		owners.erase(it);
		if (wanted && f.done)
			f.done();
	}
}

bool start()
{
	wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (wake_fd < 0) {
		log_line(ULOG_ERROR, "worker", "WORKER_START_FAILED", std::string("eventfd: ") + strerror(errno));
		return false;
	}
	if (!loop_add(wake_fd, EPOLLIN, on_finished, nullptr)) {
		close(wake_fd);
		wake_fd = -1;
		return false;
	}
	try {
		thread = std::thread(run_jobs);
	} catch (const std::system_error &e) {
		log_line(ULOG_ERROR, "worker", "WORKER_START_FAILED", std::string("thread: ") + e.what());
		loop_remove(wake_fd);
		close(wake_fd);
		wake_fd = -1;
		return false;
	}
	return true;
}

} // namespace

bool worker_post(const void *owner, Work work)
{
	if (!thread.joinable() && !start())
		return false;
	const uint64_t id = ++last_id;
	owners[id] = owner;
	{
		std::lock_guard<std::mutex> held(shared.lock);
		shared.jobs.push_back({id, std::move(work)});
	}
	shared.wake.notify_one();
	return true;
}

void worker_forget(const void *owner)
{
	for (auto &kv : owners)
		if (kv.second == owner)
			kv.second = nullptr;
}

void worker_stop()
{
	if (!thread.joinable())
		return;
	{
		std::lock_guard<std::mutex> held(shared.lock);
		shared.stopping = true;
	}
	shared.wake.notify_one();
	thread.join();
	shared.jobs.clear();
	shared.finished.clear();
	shared.stopping = false;
	owners.clear();
	loop_remove(wake_fd);
	close(wake_fd);
	wake_fd = -1;
}

} // namespace qrvn
