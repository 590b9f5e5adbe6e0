// Lines for many clients across loop passes: each client gets its lines in the order they were made, a client that
// ends gets what was made for it before its last words, a deferred line outlives its source, and a client whose
// lines fill the backlogs waits for them.
#include "quorvane/server.h"
#include "tests/host/host_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

/* The lines in a client's send queue, each without its CR LF and followed by a space, and the queue emptied. */
std::string taken(qrvn::ClientRec &c)
{
	std::string bytes(c.local.send_queue.length, '\0');
	bytes.resize(qrvn::dbuf_copy(&c.local.send_queue, bytes.data(), bytes.size()));
	qrvn::dbuf_clear(&c.local.send_queue);
	std::string out;
	for (size_t at = 0; at < bytes.size();) {
		const size_t end = bytes.find("\r\n", at);
		out += bytes.substr(at, end - at) + " ";
		at = end + 2;
	}
	return out;
}

/* Everything waiting on the peer's end of a socketpair, read without waiting. */
std::string waiting(int fd)
{
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
		out.append(buf, size_t(n));
	return out;
}

/* A listed client on one end of a socketpair, as the server has one; the peer's end in peer. */
qrvn::ClientRec *client_on_socketpair(int &peer)
{
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
		return nullptr;
	auto *c = new qrvn::ClientRec;
	c->client.local = &c->local;
	c->client.host = c;
	c->fd = fds[0];
	c->in_clients = qrvn::g.clients.insert(qrvn::g.clients.end(), c);
	peer = fds[1];
	return c;
}

/* The backlogs' turns, pass after pass, until none is left. */
void all_turns()
{
	while (!qrvn::fanout_idle())
		qrvn::fanout_step();
}

std::function<void()> pass_work;

/* work in a pass of the loop of its own, which begins with nothing spent. */
void in_a_fresh_pass(std::function<void()> work)
{
	pass_work = std::move(work);
	ASSERT_TRUE(qrvn::loop_init());
	qrvn::loop_before_sleep(+[] { pass_work(); });
	qrvn::loop_before_sleep(qrvn::loop_stop);
	qrvn::loop_work_left(); /* no wait before the pass */
	qrvn::loop_run();
	qrvn::loop_close();
}

constexpr size_t FULL = size_t(1) << 30; /* more than any pass has room for */

/* What one step of a case does to the clients a, b and c. */
struct Act {
	char kind;      /* 'F': one line for every client of to; 'L': a line to each of to alone; 'K': each dies */
	const char *to; /* client letters */
	const char *line = "";
};

struct OrderCase {
	const char *name;
	bool room; /* the pass has room for every line; else it is full before the first */
	std::vector<Act> acts;
	std::vector<std::string> at_once; /* what each of a, b and c has queued right after the acts */
	std::vector<std::string> later;   /* and what the backlogs' turns queue after that */
};

using FanoutOrder = HostTest;

/* A line for many goes at once to whom the pass has room for and nothing waits for; any other line for a client
 * waits behind what waits for it, so that each client gets its lines in the order they were made. */
TEST_F(FanoutOrder, EachClientGetsItsLinesInTheOrderTheyWereMade)
{
	const OrderCase cases[] = {
	    {"room in the pass: every member at once", true, {{'F', "abc", "F1"}}, {"F1 ", "F1 ", "F1 "}, {"", "", ""}},
	    {"a full pass: the line waits for every member",
	     false,
	     {{'F', "abc", "F1"}},
	     {"", "", ""},
	     {"F1 ", "F1 ", "F1 "}},
	    {"a later line to a member not yet reached comes after the fan-out",
	     false,
	     {{'F', "ab", "F1"}, {'L', "b", "D"}},
	     {"", "", ""},
	     {"F1 ", "F1 D ", ""}},
	    {"a client with nothing waiting is served at once",
	     false,
	     {{'F', "a", "F1"}, {'L', "b", "D"}},
	     {"", "D ", ""},
	     {"F1 ", "", ""}},
	    {"fan-outs keep their order for each member",
	     false,
	     {{'F', "ab", "F1"}, {'F', "bc", "F2"}, {'L', "c", "D"}},
	     {"", "", ""},
	     {"F1 ", "F1 F2 ", "F2 D "}},
	    {"the same line waiting for two clients reaches both",
	     false,
	     {{'F', "ab", "F1"}, {'L', "ab", "D"}},
	     {"", "", ""},
	     {"F1 D ", "F1 D ", ""}},
	    {"a dead member is passed over", false, {{'K', "b"}, {'F', "abc", "F1"}}, {"", "", ""}, {"F1 ", "", "F1 "}},
	};
	for (const OrderCase &k : cases) {
		SCOPED_TRACE(k.name);
		TestClient clients[3];
		for (TestClient &c : clients)
			c.fd = 0; /* any open descriptor: nothing is written in this test */
		std::vector<std::string> at_once, later;
		in_a_fresh_pass([&] {
			if (!k.room)
				qrvn::loop_spend(FULL);
			for (const Act &act : k.acts) {
				std::vector<qrvn::ClientRec *> to;
				for (const char *m = act.to; *m; m++)
					to.push_back(&clients[*m - 'a']);
				if (act.kind == 'F')
					qrvn::fanout_send(to, act.line, nullptr, nullptr);
				for (qrvn::ClientRec *c : to)
					if (act.kind == 'L')
						qrvn::send_line(c, act.line);
					else if (act.kind == 'K')
						qrvn::client_end(&c->client, "Killed", CLOSE_KIND_POLICY);
			}
			for (TestClient &c : clients)
				at_once.push_back(taken(c));
			all_turns();
			for (TestClient &c : clients)
				later.push_back(taken(c));
		});
		EXPECT_EQ(at_once, k.at_once);
		EXPECT_EQ(later, k.later);
		for (TestClient &c : clients) {
			EXPECT_TRUE(c.deferred.empty());
			qrvn::forget_pending(&c);
			c.fd = -1;
		}
		qrvn::g.dead.clear();
	}
}

using FanoutEnds = OnePassTest;

struct EndCase {
	const char *name;
	std::vector<std::string> before; /* lines for it, each for it and another client, made before its end */
	std::vector<std::string> after;  /* lines made for it once its exit waits, each both ways */
	bool shutdown;                   /* the server shuts down: its end and exit come from clients_shutdown */
	const char *reason;
};

/* A client that ends while lines made for it still wait gets them, and then its last words; nothing made after its
 * end reaches it, and its record stays until its exit. */
TEST_F(FanoutEnds, AClientEndingWithLinesWaitingGetsThemThenItsLastWords)
{
	const EndCase cases[] = {
	    {"one line waiting", {"PING :one"}, {}, false, "Client quit"},
	    {"two lines in the order made", {"PING :one", "PING :two"}, {}, false, "Client quit"},
	    {"lines after its end do not reach it", {"PING :one"}, {"PING :late"}, false, "Client quit"},
	    {"the shutdown sends what waits", {"PING :one", "PING :two"}, {}, true, "test over"},
	};
	for (const EndCase &k : cases) {
		SCOPED_TRACE(k.name);
		int peer = -1;
		qrvn::ClientRec *x = client_on_socketpair(peer);
		ASSERT_NE(x, nullptr);
		TestClient other;
		other.fd = 0;
		qrvn::loop_spend(FULL);
		for (const std::string &line : k.before)
			qrvn::fanout_send({x, &other}, line, nullptr, nullptr);
		if (k.shutdown) {
			qrvn::clients_shutdown(k.reason);
		} else {
			qrvn::client_end(&x->client, k.reason, CLOSE_KIND_NORMAL);
			qrvn::clients_reap();
			EXPECT_TRUE(qrvn::g.dead.empty());
			EXPECT_TRUE(x->exit_deferred) << "its exit waits behind its lines";
			for (const std::string &line : k.after) {
				qrvn::fanout_send({x}, line, nullptr, nullptr);
				qrvn::send_line(x, line);
			}
			EXPECT_EQ(waiting(peer), "");
			all_turns();
		}
		std::string want, others;
		for (const std::string &line : k.before) {
			want += line + "\r\n";
			others += line + " ";
		}
		want += std::string("ERROR :Closing Link: *[] (") + k.reason + ")\r\n";
		EXPECT_EQ(waiting(peer), want);
		EXPECT_EQ(taken(other), others);
		qrvn::forget_pending(&other);
		other.fd = -1;
		close(peer);
	}
}

std::vector<Client *> sources_seen; /* the source the output hook was given, for each line */

int record_source(Client *from, Client *, Client *, char **, int *)
{
	sources_seen.push_back(from);
	return 0;
}

/* A line that waits holds its source only while the source's record lives: once the source has exited and been
 * freed, the output hooks get the line as the server's own. */
TEST_F(FanoutEnds, AWaitingLineOutlivesItsSource)
{
	const struct {
		const char *name;
		bool source_ends;
	} cases[] = {
	    {"the source is still there", false},
	    {"the source has ended and been freed", true},
	};
	HookAddMain(nullptr, HOOKTYPE_PACKET, 0, hook_function(record_source), nullptr, nullptr, nullptr);
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		int peer = -1;
		qrvn::ClientRec *source = client_on_socketpair(peer);
		ASSERT_NE(source, nullptr);
		Client *const source_client = &source->client;
		TestClient to;
		to.fd = 0;
		qrvn::loop_spend(FULL);
		qrvn::fanout_send({&to}, ":source PRIVMSG #c :hi", source, nullptr);
		if (k.source_ends) {
			qrvn::client_end(&source->client, "Client quit", CLOSE_KIND_NORMAL);
			qrvn::clients_reap(); /* nothing waits for it: it exits, and its record is freed */
		}
		sources_seen.clear();
		all_turns();
		EXPECT_EQ(taken(to), ":source PRIVMSG #c :hi ");
		EXPECT_EQ(sources_seen, std::vector<Client *>{k.source_ends ? nullptr : source_client});
		qrvn::forget_pending(&to);
		to.fd = -1;
		close(peer);
	}
}

/* The members of the channel that SAY speaks to. */
std::vector<qrvn::ClientRec *> channel;

/* SAY text: ":source PRIVMSG #c :text" for every member; ECHO text: "PONG text" for the sender alone. */
void cmd_say(Client *client, MessageTag *, int parc, const char *parv[])
{
	qrvn::fanout_send(channel, std::string(":source PRIVMSG #c :") + (parc > 1 ? parv[1] : ""), qrvn::rec(client),
	                  nullptr);
}

void cmd_echo(Client *client, MessageTag *, int parc, const char *parv[])
{
	qrvn::send_line(qrvn::rec(client), std::string("PONG ") + (parc > 1 ? parv[1] : ""));
}

/* A channel of members (with no descriptor, so nothing is written) and its sources on socketpairs, in a pass that is
 * full, so that every line for the channel waits in its members' backlogs. */
class FanoutBackPressure : public OnePassTest
{
protected:
	static constexpr size_t MEMBERS = 1000;
	/* The lines for the channel a source gets in before its own bound holds it. */
	static constexpr size_t UNDER_BOUND = qrvn::FANOUT_SOURCE_LIMIT / MEMBERS + 1;

	void SetUp() override
	{
		OnePassTest::SetUp();
		CommandAdd(nullptr, "SAY", cmd_say, 1, CMD_UNREGISTERED | CMD_USER);
		CommandAdd(nullptr, "ECHO", cmd_echo, 1, CMD_UNREGISTERED | CMD_USER);
		for (size_t i = 0; i < MEMBERS; i++) {
			members.push_back(std::make_unique<TestClient>());
			members.back()->fd = 0;
			channel.push_back(members.back().get());
		}
		qrvn::loop_spend(FULL);
	}
	void TearDown() override
	{
		all_turns();
		for (auto &m : members) {
			qrvn::forget_pending(m.get());
			m->fd = -1;
		}
		channel.clear();
		for (int fd : peers)
			close(fd);
		OnePassTest::TearDown();
	}
	qrvn::ClientRec *source()
	{
		int peer = -1;
		qrvn::ClientRec *c = client_on_socketpair(peer);
		peers.push_back(peer);
		return c;
	}
	static void input(qrvn::ClientRec *c, const std::string &bytes)
	{
		std::string copy = bytes;
		process_packet(&c->client, copy.data(), int(copy.size()), 0);
	}
	/* "SAY first" up to "SAY last", a line each (LF alone ends each: the queue left is what follows the LF). */
	static std::string says(size_t first, size_t last)
	{
		std::string out;
		for (size_t i = first; i <= last; i++)
			out += "SAY " + std::to_string(i) + "\n";
		return out;
	}
	/* What each member got: the same for all, else a note of the first that differs. */
	std::string what_members_got()
	{
		const std::string first = taken(*members.front());
		for (size_t i = 1; i < members.size(); i++)
			if (taken(*members[i]) != first)
				return "member " + std::to_string(i) + " differs";
		return first;
	}
	static std::string privmsgs(size_t first, size_t last)
	{
		std::string out;
		for (size_t i = first; i <= last; i++)
			out += ":source PRIVMSG #c :" + std::to_string(i) + " ";
		return out;
	}

	std::vector<std::unique_ptr<TestClient>> members;
	std::vector<int> peers;
};

/* A client whose lines take more than its bound in the backlogs waits, unread, with its later lines in its receive
 * queue; once enough are out they run, in order, and it reads again. */
TEST_F(FanoutBackPressure, ASourcePastItsBoundWaitsUntilItsLinesAreOut)
{
	const size_t lines = 2 * UNDER_BOUND + 3;
	qrvn::ClientRec *src = source();
	ASSERT_NE(src, nullptr);
	input(src, says(1, lines));
	EXPECT_EQ(src->held, unsigned(qrvn::HOLD_FANOUT));
	EXPECT_TRUE(src->input_paused) << "its socket is not read while it waits";
	EXPECT_EQ(members.front()->deferred.size(), UNDER_BOUND);
	EXPECT_EQ(src->recvq, says(UNDER_BOUND + 1, lines));
	bool went_on_with_lines_waiting = false;
	while (!qrvn::fanout_idle()) {
		qrvn::fanout_step();
		went_on_with_lines_waiting |= !src->held && src->deferred_out > 0;
	}
	EXPECT_EQ(what_members_got(), privmsgs(1, lines));
	EXPECT_EQ(src->held, 0u);
	EXPECT_FALSE(src->input_paused);
	EXPECT_EQ(src->recvq, "");
	EXPECT_EQ(src->deferred_out, 0u);
	EXPECT_EQ(qrvn::fanout_places(), 0u);
	EXPECT_TRUE(went_on_with_lines_waiting) << "it goes on once half its bound is out, not only once all is";
}

struct GlobalCase {
	const char *name;
	bool backlogs_full; /* the server's own lines first take more than all backlogs' bound */
	const char *lines;  /* the client's input */
	size_t ran;         /* the lines of it that ran at once */
	bool held;
};

/* While all backlogs together are past their bound, a client with lines in them waits after its next line; one
 * with none there (a bystander pinging, lines for it alone) never waits, and the server's own lines go on. */
TEST_F(FanoutBackPressure, PastTheBoundOfAllBacklogsOnlyTheirSourcesWait)
{
	const GlobalCase cases[] = {
	    {"backlogs under their bound: a source goes on", false, "SAY 1\nSAY 2\nSAY 3\n", 3, false},
	    {"backlogs past their bound: a source waits after one line", true, "SAY 1\nSAY 2\nSAY 3\n", 1, true},
	    {"backlogs past their bound: a bystander goes on", true, "ECHO 1\nECHO 2\nECHO 3\n", 3, false},
	};
	for (const GlobalCase &k : cases) {
		SCOPED_TRACE(k.name);
		qrvn::loop_spend(FULL);
		const size_t server_lines = k.backlogs_full ? qrvn::FANOUT_TOTAL_LIMIT / MEMBERS + 1 : 0;
		for (size_t i = 0; i < server_lines; i++)
			qrvn::fanout_send(channel, "NOTICE #c :server", nullptr, nullptr);
		qrvn::ClientRec *c = source();
		ASSERT_NE(c, nullptr);
		const bool speaks = k.lines[0] == 'S';
		const std::string all = k.lines;
		input(c, all);
		EXPECT_EQ(c->held != 0, k.held);
		EXPECT_EQ(c->input_paused, k.held);
		size_t left = 0;
		for (char ch : c->recvq)
			left += ch == '\n';
		EXPECT_EQ(left, 3 - k.ran);
		if (!speaks) {
			EXPECT_EQ(taken(*c), "PONG 1 PONG 2 PONG 3 ") << "answered at once: nothing waits for it";
		}
		all_turns();
		std::string want;
		for (size_t i = 0; i < server_lines; i++)
			want += "NOTICE #c :server ";
		if (speaks)
			want += privmsgs(1, 3);
		EXPECT_EQ(what_members_got(), want);
		EXPECT_EQ(c->held, 0u);
		EXPECT_EQ(c->recvq, "");
	}
}

/* The hold for the backlogs and the hold for the worker's answer (OPER's password check) each keep the client's
 * lines waiting until both are gone, whichever goes first. */
TEST_F(FanoutBackPressure, TheBacklogsHoldAndTheWorkersHoldDoNotClearEachOther)
{
	const struct {
		const char *name;
		bool worker_first; /* the worker's answer comes before the backlogs are out */
	} cases[] = {
	    {"the worker answers first", true},
	    {"the backlogs are out first", false},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		qrvn::loop_spend(FULL);
		qrvn::ClientRec *c = source();
		ASSERT_NE(c, nullptr);
		input(c, says(1, UNDER_BOUND + 2));
		ASSERT_EQ(c->held, unsigned(qrvn::HOLD_FANOUT));
		qrvn::irc_hold(c, qrvn::HOLD_WORKER, true);
		const std::string waiting_lines = c->recvq;
		if (k.worker_first) {
			qrvn::irc_hold(c, qrvn::HOLD_WORKER, false);
			EXPECT_EQ(c->recvq, waiting_lines) << "still held for the backlogs";
			EXPECT_EQ(c->held, unsigned(qrvn::HOLD_FANOUT));
			all_turns();
		} else {
			all_turns();
			EXPECT_EQ(c->recvq, waiting_lines) << "still held for the worker";
			EXPECT_EQ(c->held, unsigned(qrvn::HOLD_WORKER));
			EXPECT_FALSE(c->input_paused) << "a wait for the worker reads on";
			qrvn::irc_hold(c, qrvn::HOLD_WORKER, false);
			all_turns();
		}
		EXPECT_EQ(c->held, 0u);
		EXPECT_EQ(c->recvq, "");
		EXPECT_EQ(what_members_got(), privmsgs(1, UNDER_BOUND + 2));
	}
}

/* A client the server holds for the backlogs is not idle and not flooding: no ping timeout however long its last
 * read is ago, and the lines it sent before stay beyond its class's receive queue while it is not read. */
TEST_F(FanoutBackPressure, AHeldClientIsNotIdleNorFlooding)
{
	qrvn::ClassRec cls;
	cls.flood_control = true;
	cls.cc.recv_queue_limit = 16;
	cls.cc.ping_frequency = 90;
	qrvn::ClientRec *c = source();
	ASSERT_NE(c, nullptr);
	c->cls = &cls;
	c->local.connection_class = &cls.cc;
	c->registered = true;
	input(c, says(1, UNDER_BOUND + 3));
	ASSERT_FALSE(qrvn::is_dead(c)) << c->dead_reason;
	ASSERT_EQ(c->held, unsigned(qrvn::HOLD_FANOUT));
	EXPECT_GT(c->recvq.size(), cls.cc.recv_queue_limit);
	c->last_active = qrvn::now_s() - 10 * cls.cc.ping_frequency;
	qrvn::clients_tick();
	EXPECT_FALSE(qrvn::is_dead(c)) << c->dead_reason;
	EXPECT_FALSE(c->ping_sent);
	all_turns();
	EXPECT_EQ(what_members_got(), privmsgs(1, UNDER_BOUND + 3));
	qrvn::clients_tick();
	EXPECT_FALSE(c->ping_sent) << "its wait did not count as idle";
	c->cls = nullptr;
	c->local.connection_class = nullptr;
}

/* The server's replies to a client's own commands that wait behind its backlog take its places too: a client that
 * asks faster than its answers go out waits like one that talks faster than its lines go out. */
TEST_F(FanoutBackPressure, RepliesWaitingBehindItsBacklogCountAsTheClientsLines)
{
	qrvn::ClientRec *c = source();
	ASSERT_NE(c, nullptr);
	qrvn::fanout_send({c}, "NOTICE you :first", nullptr, nullptr);
	const size_t asked = qrvn::FANOUT_SOURCE_LIMIT + 2;
	std::string lines, answers = "NOTICE you :first ";
	for (size_t i = 1; i <= asked; i++) {
		lines += "ECHO " + std::to_string(i) + "\n";
		answers += "PONG " + std::to_string(i) + " ";
	}
	input(c, lines);
	EXPECT_EQ(c->held, unsigned(qrvn::HOLD_FANOUT));
	EXPECT_EQ(c->recvq, "ECHO " + std::to_string(asked) + "\n");
	all_turns();
	EXPECT_EQ(taken(*c), answers);
	EXPECT_EQ(c->held, 0u);
	EXPECT_EQ(c->deferred_out, 0u);
}

} // namespace
