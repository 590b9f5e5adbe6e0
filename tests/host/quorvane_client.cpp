// Reads through the raw input hooks: the pieces a hook sees of each read, on WebSocket and plain listeners.
#include "quorvane/server.h"
#include "tests/host/host_client.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> seen; /* every piece the hook was given */
size_t kill_at_piece = 0;      /* the hook kills the client on this piece (1-based); 0: never */

int record_piece(Client *client, const char *buf, int *length)
{
	seen.emplace_back(buf, size_t(*length));
	if (seen.size() == kill_at_piece)
		dead_socket(client, "killed by the hook");
	/* Nothing goes on to the IRC parser: the pieces are all this test looks at. */
	return 0;
}

/* A request line of size bytes with its CR LF, as a long query string makes it. */
std::string request_line(size_t size)
{
	const std::string head = "GET /?q=";
	const std::string tail = " HTTP/1.1\r\n";
	return head + std::string(size - head.size() - tail.size(), 'u') + tail;
}

/* n bytes of header-like text with no LF in it. */
std::string filler(size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s += char('a' + i % 26);
	return s;
}

struct PieceCase {
	const char *name;
	int websocket_type;             /* of the listener: 0 is plain IRC */
	std::vector<std::string> reads; /* the reads of one connection, in order */
	std::vector<size_t> pieces;     /* the length of each piece the hook sees, over all reads */
	size_t kill_at_piece = 0;
};

using RawInputPieces = HostTest;

TEST_F(RawInputPieces, ReadsReachTheHooksInPiecesThatFitTheModule)
{
	const std::string line_1100 = request_line(1100);
	const std::string line_2000 = request_line(2000);
	const std::string line_2047 = request_line(2047);
	const std::string line_2048 = request_line(2048);
	const std::string line_2049 = request_line(2049);
	const std::string headers = "Host: a\r\n" + filler(1500) + "\r\n\r\n";
	const PieceCase cases[] = {
	    {"plain listener: a read is one piece", 0, {filler(8192)}, {8192}},
	    {"plain listener: every read one piece", 0, {filler(10), filler(5000)}, {10, 5000}},
	    {"first read up to a line's room is one piece", 1, {filler(2047)}, {2047}},
	    {"short first read", 1, {"GET / HTTP/1.1\r\n\r\n"}, {18}},
	    {"first read past a line's room: cut after the request line",
	     1,
	     {line_1100 + headers},
	     {1100, 1024, headers.size() - 1024}},
	    {"request line of 2000 bytes", 1, {line_2000 + headers}, {2000, 1024, headers.size() - 1024}},
	    {"request line of 2047 bytes", 1, {line_2047 + headers}, {2047, 1024, headers.size() - 1024}},
	    // The handshake keeps 2047 bytes: of a request line one byte longer only the LF is beyond that.
	    {"request line of 2048 bytes", 1, {line_2048 + headers}, {2048, 1024, headers.size() - 1024}},
	    {"request line of 2049 bytes is cut at a line's room",
	     1,
	     {line_2049 + headers},
	     {2047, 1024, line_2049.size() + headers.size() - 2047 - 1024}},
	    {"no LF at all", 1, {filler(3000)}, {2047, 953}},
	    {"later reads in pieces of 1024", 1, {filler(10), filler(3000)}, {10, 1024, 1024, 952}},
	    {"a later read's LF does not matter", 1, {filler(10), "ab\n" + filler(1500)}, {10, 1024, 479}},
	    {"a later read of exactly one piece", 1, {filler(100), filler(1024)}, {100, 1024}},
	    {"a burst of small frames after the first read",
	     1,
	     {filler(50), std::string(8190, '\x81')},
	     {50, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1022}},
	    {"a killed client gets no more pieces", 1, {filler(10), filler(5000), filler(100)}, {10, 1024}, 2},
	};
	HookAddMain(nullptr, HOOKTYPE_RAWPACKET_IN, 0, hook_function(record_piece), nullptr, nullptr, nullptr);
	for (const PieceCase &pc : cases) {
		SCOPED_TRACE(pc.name);
		Listener listener{};
		listener.websocket_type = pc.websocket_type;
		TestClient c;
		c.local.listener = &listener;
		seen.clear();
		kill_at_piece = pc.kill_at_piece;
		std::string all;
		for (const std::string &read : pc.reads) {
			std::string copy = read;
			qrvn::client_input(&c, copy.data(), copy.size());
			if (!qrvn::is_dead(&c))
				all += read;
		}
		std::vector<size_t> lengths;
		std::string joined;
		for (const std::string &piece : seen) {
			lengths.push_back(piece.size());
			joined += piece;
		}
		EXPECT_EQ(lengths, pc.pieces);
		if (!pc.kill_at_piece) {
			EXPECT_EQ(joined, all) << "the pieces are the reads, in order, with nothing lost";
		}
		EXPECT_EQ(c.local.input_counter, joined.size());
		qrvn::g.dead.clear();
	}
}

using LingeringClose = OnePassTest;

/* A peer's end of the socket of a listed client that the server has ended as a normal quit, not yet reaped. */
int dead_client_on_socketpair()
{
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
		return -1;
	auto *c = new qrvn::ClientRec;
	c->client.local = &c->local;
	c->client.host = c;
	c->fd = fds[0];
	c->in_clients = qrvn::g.clients.insert(qrvn::g.clients.end(), c);
	qrvn::client_end(&c->client, "Client quit", CLOSE_KIND_NORMAL);
	return fds[1];
}

/* The same, reaped. */
int end_client_on_socketpair()
{
	const int peer = dead_client_on_socketpair();
	qrvn::clients_reap();
	return peer;
}

/* Once a pass has done its share of work, the exits still waiting are left for the next pass, which comes at once;
 * each pass exits at least one, so that none waits for ever. */
TEST_F(LingeringClose, ExitsBeyondAFullPassWaitForTheNextPass)
{
	std::vector<int> peers;
	for (int i = 0; i < 3; i++)
		peers.push_back(dead_client_on_socketpair());
	ASSERT_EQ(qrvn::g.dead.size(), 3u);
	qrvn::loop_spend(size_t(1) << 30); /* this pass is full */
	qrvn::clients_reap();
	EXPECT_EQ(qrvn::g.dead.size(), 2u) << "one exit";
	EXPECT_EQ(qrvn::loop_wait_ms(), 0) << "the next pass comes at once";
	qrvn::loop_before_sleep(qrvn::clients_reap);
	qrvn::loop_run();
	EXPECT_TRUE(qrvn::g.dead.empty()) << "a fresh pass has room for the others";
	for (int fd : peers)
		close(fd);
}

struct LingerCase {
	const char *name;
	size_t peer_sends; /* what the peer writes after the end, in pieces of 8 KiB with a loop pass after each */
	bool closed;       /* the server has closed its socket by then */
};

/* An ended client's socket is shut for writing and read away while its peer still writes, but only so far: a peer
 * that keeps writing is not closing, and its socket is closed rather than held for the whole wait. */
TEST_F(LingeringClose, ThePeerMaySendSoMuchBeforeTheSocketIsClosed)
{
	constexpr size_t PIECE = 8192;
	const LingerCase cases[] = {
	    {"nothing", 0, false},         {"a closing frame", 6, false},
	    {"64 KiB", 65536, false},      {"one byte past 64 KiB", 65537, true},
	    {"a flood", 40 * PIECE, true},
	};
	for (const LingerCase &lc : cases) {
		SCOPED_TRACE(lc.name);
		const int peer = end_client_on_socketpair();
		ASSERT_GE(peer, 0);
		const std::string bytes(PIECE, 'x');
		size_t sent = 0;
		while (sent < lc.peer_sends) {
			const size_t n = std::min(PIECE, lc.peer_sends - sent);
			const ssize_t wrote = send(peer, bytes.data(), n, MSG_NOSIGNAL);
			if (wrote < 0)
				break; /* the server has closed its socket */
			sent += size_t(wrote);
			qrvn::loop_run();
		}
		struct pollfd pfd = {peer, POLLOUT, 0};
		ASSERT_EQ(poll(&pfd, 1, 0), 1);
		EXPECT_EQ((pfd.revents & POLLHUP) != 0, lc.closed) << "after the peer sent " << sent << " bytes";
		if (lc.closed) {
			EXPECT_GT(sent, size_t(65536)) << "the server waits while the peer sends up to 64 KiB";
		}
		close(peer);
		qrvn::clients_shutdown("case over");
	}
}

struct LingerShareCase {
	const char *name;
	size_t clients;   /* ended one after the other, none of their peers closing */
	size_t lingering; /* the first so many wait for their peers; the others are closed at once */
};

/* With 256 descriptors allowed, at most 64 sockets linger at a time. */
TEST_F(LingeringClose, LingeringSocketsHoldAQuarterOfTheDescriptorsAtMost)
{
	constexpr rlim_t ALLOWED = 256;
	struct rlimit saved;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
	ASSERT_GE(saved.rlim_cur, ALLOWED);
	struct rlimit lowered = saved;
	lowered.rlim_cur = ALLOWED;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
	/* The process's own limit comes back however the test ends. */
	struct Restore {
		const struct rlimit &to;
		~Restore()
		{
			setrlimit(RLIMIT_NOFILE, &to);
		}
	} restore{saved};
	const LingerShareCase cases[] = {
	    {"a few", 10, 10},
	    {"a quarter", 64, 64},
	    {"past a quarter", 70, 64},
	};
	for (const LingerShareCase &lc : cases) {
		SCOPED_TRACE(lc.name);
		std::vector<int> peers;
		for (size_t i = 0; i < lc.clients; i++) {
			const int peer = end_client_on_socketpair();
			ASSERT_GE(peer, 0);
			peers.push_back(peer);
		}
		for (size_t i = 0; i < peers.size(); i++) {
			struct pollfd pfd = {peers[i], POLLOUT, 0};
			ASSERT_EQ(poll(&pfd, 1, 0), 1);
			EXPECT_EQ((pfd.revents & POLLHUP) != 0, i >= lc.lingering) << "client " << i;
			close(peers[i]);
		}
		qrvn::clients_shutdown("case over");
	}
}

} // namespace
