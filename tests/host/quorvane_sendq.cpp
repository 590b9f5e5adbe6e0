// The send queue: appends copy, blocks chain, deletes from the front keep the order of the bytes, the head
// gathers and copies as one write takes it; send_line,
// which puts a line through the raw output hooks onto it; and Nagle turned off on TCP sockets.
#include "quorvane/server.h"
#include "tests/host/host_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace
{

std::string drain(DBuf &q, size_t step)
{
	std::string out;
	while (q.length) {
		const char *data;
		size_t n = qrvn::dbuf_peek(&q, &data);
		EXPECT_GT(n, 0u);
		size_t take = std::min(n, step);
		out.append(data, take);
		qrvn::dbuf_delete(&q, take);
	}
	EXPECT_EQ(q.head, nullptr);
	EXPECT_EQ(q.tail, nullptr);
	return out;
}

std::string pattern(size_t n, char seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = char(seed + i % 53);
	return s;
}

/* The unsent bytes of the first max blocks, as one sendmsg would write them. */
std::string gathered(const DBuf &q, size_t max)
{
	struct iovec iov[16];
	size_t n = qrvn::dbuf_gather(&q, iov, std::min(max, std::size(iov)));
	std::string out;
	for (size_t i = 0; i < n; i++)
		out.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
	return out;
}

struct QueueCase {
	const char *name;
	std::vector<size_t> appends; /* sizes of the appended runs */
	size_t step;                 /* bytes written per send */
};

TEST(SendQueue, KeepsEveryByteInOrder)
{
	const size_t B = qrvn::DBUF_BLOCK_SIZE;
	const QueueCase cases[] = {
	    {"one small line", {14}, 1000},
	    {"many lines within a block", {100, 200, 300}, 7},
	    {"exactly one block", {B}, B},
	    {"one byte past a block", {B + 1}, 5000},
	    {"appends straddling blocks", {B - 1, 2, B, 3}, 1},
	    {"large append over many blocks", {5 * B + 17}, 4096},
	    {"partial writes smaller than a block", {3 * B}, 1000},
	};
	for (const QueueCase &c : cases) {
		SCOPED_TRACE(c.name);
		DBuf q{};
		std::string expected;
		char seed = 'A';
		for (size_t n : c.appends) {
			std::string run = pattern(n, seed++);
			dbuf_put(&q, run.data(), run.size());
			expected += run;
		}
		EXPECT_EQ(q.length, expected.size());
		EXPECT_EQ(gathered(q, SIZE_MAX), expected);
		EXPECT_EQ(drain(q, c.step), expected);
		EXPECT_EQ(q.length, 0u);
	}
}

TEST(SendQueue, CopyTakesTheUnsentHeadAcrossBlocks)
{
	const size_t B = qrvn::DBUF_BLOCK_SIZE;
	struct CopyCase {
		const char *name;
		size_t queued, sent, max;
	};
	const CopyCase cases[] = {
	    {"less than one block", 100, 0, 16384},
	    {"cut within the first block", 100, 0, 10},
	    {"whole blocks up to the limit", 5 * B, 0, 16384},
	    {"after a partial write, across three blocks", 3 * B, 10, 3 * B},
	    {"limit at a block's end", 2 * B, 0, B},
	    {"nothing queued", 0, 0, 16384},
	};
	for (const CopyCase &c : cases) {
		SCOPED_TRACE(c.name);
		DBuf q{};
		const std::string all = pattern(c.queued, 'k');
		dbuf_put(&q, all.data(), all.size());
		qrvn::dbuf_delete(&q, c.sent);
		std::string out(c.max + 8, '#');
		const size_t n = qrvn::dbuf_copy(&q, out.data(), c.max);
		const std::string expected = all.substr(c.sent, c.max);
		EXPECT_EQ(out.substr(0, n), expected);
		EXPECT_EQ(out.substr(n), std::string(c.max + 8 - n, '#')) << "nothing written past the copy";
		EXPECT_EQ(q.length, c.queued - c.sent) << "copying leaves the queue as it was";
		qrvn::dbuf_clear(&q);
	}
}

TEST(SendQueue, PutCopiesTheBytes)
{
	DBuf q{};
	std::string line = "PRIVMSG #a :hi\r\n";
	dbuf_put(&q, line.data(), line.size());
	line.assign(line.size(), 'x');
	EXPECT_EQ(drain(q, 100), "PRIVMSG #a :hi\r\n");
}

TEST(SendQueue, AppendAfterPartialWriteGoesBehind)
{
	DBuf q{};
	dbuf_put(&q, "abcdef", 6);
	qrvn::dbuf_delete(&q, 4);
	dbuf_put(&q, "gh", 2);
	EXPECT_EQ(q.length, 4u);
	EXPECT_EQ(drain(q, 3), "efgh");
}

TEST(SendQueue, GatherStopsAtTheIovecCountAndStartsAtTheUnsentByte)
{
	const size_t B = qrvn::DBUF_BLOCK_SIZE;
	DBuf q{};
	std::string all = pattern(3 * B, 'a');
	dbuf_put(&q, all.data(), all.size());
	qrvn::dbuf_delete(&q, 10);
	EXPECT_EQ(gathered(q, 2), all.substr(10, 2 * B - 10));
	EXPECT_EQ(gathered(q, 3), all.substr(10));
	qrvn::dbuf_clear(&q);
}

TEST(SendQueue, ClearReleasesEverything)
{
	DBuf q{};
	std::string big = pattern(3 * qrvn::DBUF_BLOCK_SIZE, 'a');
	dbuf_put(&q, big.data(), big.size());
	qrvn::dbuf_clear(&q);
	EXPECT_EQ(q.length, 0u);
	EXPECT_EQ(q.head, nullptr);
	EXPECT_EQ(q.tail, nullptr);
	dbuf_put(&q, "z", 1);
	EXPECT_EQ(drain(q, 1), "z");
}

struct ReuseCase {
	const char *name;
	size_t first;  /* bytes of the queue that is emptied */
	bool by_clear; /* emptied by dbuf_clear, else by writes */
	size_t second; /* bytes of the queue filled afterwards */
};

/* Emptied queues keep a few blocks for the next ones: a block taken again must start empty, unlinked. */
TEST(SendQueue, BlocksOfAnEmptiedQueueServeTheNextAsNew)
{
	const size_t B = qrvn::DBUF_BLOCK_SIZE;
	const ReuseCase cases[] = {
	    {"one block written out, then a short line", 100, false, 14},
	    {"blocks written out, then fewer", 3 * B + 5, false, B + 1},
	    {"blocks cleared, then more", 2 * B, true, 4 * B + 3},
	    {"more blocks than are kept, written out", 80 * B, false, 80 * B + 1},
	    {"more blocks than are kept, cleared", 80 * B, true, 79 * B},
	};
	for (const ReuseCase &c : cases) {
		SCOPED_TRACE(c.name);
		DBuf first{};
		std::string old = pattern(c.first, 'a');
		dbuf_put(&first, old.data(), old.size());
		if (c.by_clear)
			qrvn::dbuf_clear(&first);
		else
			EXPECT_EQ(drain(first, 3000), old);
		DBuf second{};
		std::string fresh = pattern(c.second, 'K');
		dbuf_put(&second, fresh.data(), fresh.size());
		EXPECT_EQ(second.length, c.second);
		EXPECT_EQ(gathered(second, 1), fresh.substr(0, B));
		EXPECT_EQ(drain(second, 5000), fresh);
	}
}

TEST(SendQueue, DeletingMoreThanQueuedEmptiesIt)
{
	DBuf q{};
	dbuf_put(&q, "abc", 3);
	qrvn::dbuf_delete(&q, 10);
	EXPECT_EQ(q.length, 0u);
	EXPECT_EQ(q.head, nullptr);
}

/* A queue of units named by letters: unit i is length i copies of the letter 'a' + i. */
struct UnitCase {
	const char *name;
	std::vector<size_t> units; /* the sizes of the units put, in order */
	size_t sent;               /* bytes written before the drop */
	size_t keep_last;
	std::string left; /* the units left, as their letters in order, after the unsent part of the head */
	size_t head_rest; /* bytes left of the unit partly sent */
	size_t begun = 0; /* bytes at the head that a blocked TLS write took */
};

TEST(SendQueue, DroppingUnstartedUnitsKeepsThePartlySentOneAndTheLast)
{
	const size_t B = qrvn::DBUF_BLOCK_SIZE;
	const UnitCase cases[] = {
	    {"nothing sent: every unit goes", {10, 20, 30}, 0, 0, "", 0},
	    {"nothing sent, the last unit kept", {10, 20, 30}, 0, 30, "c", 0},
	    {"keep_last within the last unit keeps it whole", {10, 20, 30}, 0, 1, "c", 0},
	    {"keep_last over two units keeps both", {10, 20, 30}, 0, 31, "bc", 0},
	    {"the head unit partly sent is finished", {10, 20, 30}, 4, 0, "", 6},
	    {"the head unit partly sent and the last kept", {10, 20, 30, 5}, 4, 5, "d", 6},
	    {"a head sent to its end starts nothing", {10, 20, 30}, 10, 0, "", 0},
	    {"the second unit partly sent", {10, 20, 30}, 15, 0, "", 15},
	    {"a unit across blocks partly sent", {B - 5, 100, 7}, B, 0, "", 95},
	    {"a unit of several blocks partly sent", {3 * B + 1, 9}, 10, 0, "", 3 * B - 9},
	    {"units starting at a block's first byte", {B, B, 2}, 0, 2, "c", 0},
	    {"everything left is to be kept", {10, 20}, 5, 40, "b", 5},
	    {"an empty queue", {}, 0, 0, "", 0},
	    {"units a blocked TLS write took are begun", {10, 20, 30, 5}, 0, 5, "d", 30, 15},
	    {"a TLS write that took whole units", {10, 20, 30}, 0, 0, "", 30, 30},
	    {"partly sent, and more taken by TLS", {10, 20, 30}, 4, 0, "", 26, 10},
	    {"what TLS took within the unit partly sent", {10, 20, 30}, 4, 0, "", 6, 3},
	    {"TLS took all there is", {10, 20}, 0, 5, "", 30, 30},
	    {"the last units kept reach into what TLS took", {10, 20, 30}, 0, 40, "c", 30, 15},
	};
	for (const UnitCase &c : cases) {
		SCOPED_TRACE(c.name);
		DBuf q{};
		std::string all;
		std::vector<std::string> units;
		for (size_t i = 0; i < c.units.size(); i++) {
			units.emplace_back(c.units[i], char('a' + i));
			dbuf_put(&q, units.back().data(), units.back().size());
			all += units.back();
		}
		qrvn::dbuf_delete(&q, c.sent);
		std::string expected = all.substr(c.sent, c.head_rest);
		for (char letter : c.left)
			expected += units[size_t(letter - 'a')];
		/* The kept units are still units: those begun at the head where they were, the rest behind them. */
		std::vector<size_t> want_starts;
		for (size_t start : qrvn::dbuf_unit_starts(&q))
			if (start < c.head_rest)
				want_starts.push_back(start);
		const size_t dropped = qrvn::dbuf_drop_unstarted(&q, c.keep_last, c.begun);
		EXPECT_EQ(dropped, all.size() - c.sent - expected.size());
		EXPECT_EQ(q.length, expected.size());
		std::vector<size_t> starts = qrvn::dbuf_unit_starts(&q);
		size_t at = c.head_rest;
		for (char letter : c.left) {
			want_starts.push_back(at);
			at += units[size_t(letter - 'a')].size();
		}
		EXPECT_EQ(starts, want_starts);
		EXPECT_EQ(drain(q, 1000), expected);
	}
}

TEST(SendQueue, UnitStartsFollowPutsAndWrites)
{
	const size_t B = qrvn::DBUF_BLOCK_SIZE;
	const struct {
		const char *name;
		std::vector<size_t> units;
		size_t sent;
		std::vector<size_t> starts;
	} cases[] = {
	    {"one unit", {5}, 0, {0}},
	    {"one unit partly sent", {5}, 2, {}},
	    {"three units, the first sent", {5, 6, 7}, 5, {0, 6}},
	    {"a unit ending at a block's end", {B, 3}, 0, {0, B}},
	    {"a unit filling a block, written", {B, 3}, B, {0}},
	    {"a unit across a block's end", {B - 1, 3, 4}, 1, {B - 2, B + 1}},
	    {"an empty put is no unit", {4, 0, 4}, 0, {0, 4}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		DBuf q{};
		for (size_t n : c.units) {
			std::string unit(n, 'u');
			dbuf_put(&q, unit.data(), unit.size());
		}
		qrvn::dbuf_delete(&q, c.sent);
		EXPECT_EQ(qrvn::dbuf_unit_starts(&q), c.starts);
		qrvn::dbuf_clear(&q);
	}
}

enum class OutputHook { none, wrap, drop };
OutputHook hook_mode = OutputHook::none;
std::vector<std::string> hook_saw; /* each line the hook was given */
std::vector<bool> hook_saw_nul;    /* whether a NUL followed it */
char wrapped[1024];

int output_hook(Client *, Client *, Client *, char **msg, int *length)
{
	hook_saw.emplace_back(*msg, size_t(*length));
	hook_saw_nul.push_back((*msg)[*length] == '\0');
	if (hook_mode == OutputHook::wrap) {
		*length = snprintf(wrapped, sizeof wrapped, "[%.*s]", *length, *msg);
		*msg = wrapped;
	} else if (hook_mode == OutputHook::drop) {
		*msg = nullptr;
	}
	return 0;
}

struct SendLineCase {
	const char *name;
	std::string line;
	std::string queued;
	OutputHook hook = OutputHook::none;
	unsigned int sendq_limit = 1 << 20;
	const char *killed = nullptr;
};

using SendLine = HostTest;

TEST_F(SendLine, QueuesOneLineWithItsLineEndThroughTheHooks)
{
	const std::string a600(600, 'a');
	const std::string a509(509, 'a');
	const SendLineCase cases[] = {
	    {"CR LF added", "PING x", "PING x\r\n"},
	    {"line ends replaced by one CR LF", "PING x\r\n\r", "PING x\r\n"},
	    {"LF alone replaced", "PING x\n", "PING x\r\n"},
	    {"empty line", "", "\r\n"},
	    {"cut to 510 bytes", a600, a600.substr(0, 510) + "\r\n"},
	    // 509 letters and a two-byte character: the character would end past 510 bytes.
	    {"cut before a character", a509 + "\xc3\xa9" + "b", a509 + "\r\n"},
	    {"a hook may replace the line", "PING x", "[PING x\r\n]", OutputHook::wrap},
	    {"a hook may drop the line", "PING x", "", OutputHook::drop},
	    {"over the send queue limit", "PING :" + std::string(30, 'q'), "PING :" + std::string(30, 'q') + "\r\n",
	     OutputHook::none, 16, "Max SendQ exceeded"},
	};
	HookAddMain(nullptr, HOOKTYPE_PACKET, 0, hook_function(output_hook), nullptr, nullptr, nullptr);
	for (const SendLineCase &sc : cases) {
		SCOPED_TRACE(sc.name);
		ConnectionClass cc{};
		cc.send_queue_limit = sc.sendq_limit;
		TestClient c;
		c.local.connection_class = &cc;
		c.fd = 0; /* any open descriptor: send_line only queues */
		hook_mode = sc.hook;
		hook_saw.clear();
		hook_saw_nul.clear();
		qrvn::send_line(&c, sc.line);
		qrvn::forget_pending(&c);
		/* A hook sees the line as it would be queued without it. */
		const std::string hook_line = sc.hook == OutputHook::none ? sc.queued : sc.line + "\r\n";
		EXPECT_EQ(hook_saw, std::vector<std::string>{hook_line});
		EXPECT_EQ(hook_saw_nul, std::vector<bool>{true});
		EXPECT_EQ(drain(c.local.send_queue, 1 << 20), sc.queued);
		EXPECT_EQ(qrvn::is_dead(&c), sc.killed != nullptr);
		if (sc.killed) {
			EXPECT_EQ(c.dead_reason, sc.killed);
		}
		qrvn::g.dead.clear();
	}
}

TEST_F(SendLine, NothingIsQueuedForAClientWithoutADescriptorOrBehindItsLastWords)
{
	const struct {
		const char *name;
		int fd;
		bool closing;
	} cases[] = {
	    {"no descriptor", -1, false},
	    {"closing: its ERROR line and closing frame are queued", 0, true},
	};
	HookAddMain(nullptr, HOOKTYPE_PACKET, 0, hook_function(output_hook), nullptr, nullptr, nullptr);
	for (const auto &sc : cases) {
		SCOPED_TRACE(sc.name);
		TestClient c;
		c.fd = sc.fd;
		c.closing = sc.closing;
		hook_saw.clear();
		qrvn::send_line(&c, "PING x");
		EXPECT_TRUE(hook_saw.empty());
		EXPECT_EQ(c.local.send_queue.length, 0u);
		EXPECT_FALSE(c.in_pending);
	}
}

TEST(SocketNodelay, TurnsNagleOffOnTcpSocketsOnly)
{
	const struct {
		const char *name;
		int family;
		int type;
		bool ok;
	} cases[] = {
	    {"IPv4 TCP", AF_INET, SOCK_STREAM, true},
	    {"IPv6 TCP", AF_INET6, SOCK_STREAM, true},
	    {"local stream socket", AF_UNIX, SOCK_STREAM, false},
	    {"UDP", AF_INET, SOCK_DGRAM, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int fd = socket(c.family, c.type, 0);
		if (fd < 0 && c.family == AF_INET6)
			continue; /* a machine without IPv6 */
		ASSERT_GE(fd, 0);
		EXPECT_EQ(qrvn::socket_nodelay(fd), c.ok);
		if (c.ok) {
			int on = 0;
			socklen_t len = sizeof on;
			ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
			EXPECT_EQ(on, 1);
		}
		close(fd);
	}
	EXPECT_FALSE(qrvn::socket_nodelay(-1));
}

} // namespace

namespace
{

/* Bytes waiting on the peer's end of a socketpair, read without waiting. */
std::string waiting(int fd)
{
	char buf[4096];
	ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
	return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

void queue_and_flush_in_a_pass(TestClient &c)
{
	static TestClient *to;
	to = &c;
	qrvn::loop_before_sleep(+[] { qrvn::send_line(to, "PING :held?"); });
	qrvn::loop_before_sleep(qrvn::flush_pending);
	qrvn::loop_before_sleep(qrvn::loop_stop);
	qrvn::loop_run();
}

struct HoldCase {
	const char *name;
	int hold_us;
	bool busy;        /* the pass's wait ended at once (work was left), not after a sleep as long as the hold */
	bool written_now; /* the line is on the socket after that pass; else it must be after the hold */
};

class OutputHold : public HostTest
{
protected:
	void TearDown() override
	{
		qrvn::g.settings.output_hold = 0;
		qrvn::loop_close();
		HostTest::TearDown();
	}
};

/* A busy loop holds a client's output up to set::output-hold and then writes it; a loop that slept as long as the
 * hold, and a server without a hold, write at once. */
TEST_F(OutputHold, ABusyLoopHoldsOutputUpToTheHold)
{
	const HoldCase cases[] = {
	    {"no hold, busy", 0, true, true},
	    {"a hold, quiet", 1000, false, true},
	    {"a hold, busy", 1000, true, false},
	};
	for (const HoldCase &k : cases) {
		SCOPED_TRACE(k.name);
		ASSERT_TRUE(qrvn::loop_init());
		qrvn::g.settings.output_hold = k.hold_us;
		int fds[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
		TestClient c;
		c.fd = fds[0];
		if (k.busy)
			qrvn::loop_work_left();
		else /* the wait lasts until a timer twice the hold away */
			qrvn::loop_timer_add(
			    qrvn::now_ms() + 2 * k.hold_us / 1000 + 1, +[](void *) {}, nullptr);
		queue_and_flush_in_a_pass(c);
		const std::string now = waiting(fds[1]);
		EXPECT_EQ(!now.empty(), k.written_now) << now;
		/* The held line asked for a wake-up by the end of its hold; the pass after it is busy too. */
		if (now.empty()) {
			EXPECT_LE(qrvn::loop_wait_ms(), (k.hold_us + 999) / 1000);
			usleep(useconds_t(k.hold_us) + 1000);
			qrvn::loop_close();
			ASSERT_TRUE(qrvn::loop_init());
			qrvn::loop_work_left();
			qrvn::loop_before_sleep(qrvn::flush_pending);
			qrvn::loop_before_sleep(qrvn::loop_stop);
			qrvn::loop_run();
			EXPECT_EQ(waiting(fds[1]), "PING :held?\r\n");
		}
		qrvn::forget_pending(&c);
		qrvn::dbuf_clear(&c.local.send_queue);
		close(fds[0]);
		close(fds[1]);
		c.fd = -1;
		qrvn::loop_close();
	}
}

} // namespace
