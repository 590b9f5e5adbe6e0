// Lines for many clients across loop passes: each client gets its lines in the order they were made, a client that
// ends gets what was made for it before its last words, and a deferred line outlives its source.
#include "quorvane/server.h"
#include "tests/host/host_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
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

} // namespace
