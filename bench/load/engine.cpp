// The load generator's client engine: one epoll loop that connects, registers, sends and checks deliveries.
#include "bench/load/load.h"
#include "bench/load/message.h"
#include "bench/load/wsclient.h"

#include "host/quorvane.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace load
{

namespace
{

/* One read takes what a busy member gathers between two turns of the loop. */
constexpr size_t READ_CHUNK = 65536;
/* Events taken per epoll_wait. */
constexpr int MAX_EVENTS = 512;
/* The send schedule is kept to the millisecond. */
constexpr int TICK_MS = 1;
/* Waits while nothing is scheduled. */
constexpr int IDLE_WAIT_MS = 10;
/* A WebSocket key is 16 random bytes (RFC 6455 section 4.1). */
constexpr size_t KEY_BYTES = 16;
/* Base64 of the key (24 characters) and its NUL, with room to spare. */
constexpr size_t KEY_TEXT_SIZE = 32;
/* A response head longer than this is not a WebSocket server answering. */
constexpr size_t MAX_RESPONSE_HEAD = 8192;

// A connection moves through these in order. Plain TCP goes from connecting straight to
// registering, and an idle run goes from registering to ready without joining.
enum class Phase { connecting, upgrading, registering, joining, ready };

// One client's socket with its buffers and progress. launch() fills in the descriptor, the number
// and the size of next_seq; until then fd is -1, which tells the destructor of Worker that there
// is nothing to close.
struct Conn {
	int fd = -1;
	int index = 0;
	Phase phase = Phase::connecting;
	// Bytes received but not yet consumed: the tail of a response head, frame or line stays here
	// until a later read completes it.
	std::string in;
	std::string stream; /* ws via a proxy: frame payloads joined into the byte stream of lines */
	// Bytes not yet taken by the socket. When this is not empty, the connection is either listed
	// in dirty or waiting for EPOLLOUT, and queue_line() relies on that.
	std::string out;
	std::string key;
	std::string last_error;         /* the server's ERROR line, if one came */
	bool writing = false;           /* EPOLLOUT is armed */
	std::vector<uint64_t> next_seq; /* per sender, the next sequence number expected */
	/* Joining: the members it has seen in the channel (by NAMES or JOIN) of those it must see before the
	 * traffic starts, and whether its NAMES reply has ended. */
	std::vector<bool> met;
	int met_count = 0;
	int met_needed = 0;
	bool names_done = false;
};

// Monotonic, so a change of the wall clock cannot bend a latency. Sender and receiver are threads
// of one process, so a time put in a message can be subtracted from a time taken here.
uint64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Skips a leading source, so ":p2!load@h PRIVMSG #bench :x" gives "PRIVMSG" and "PING :srv" gives
// "PING". A source with nothing after it gives an empty view, as does an empty line.
std::string_view command_of(std::string_view line)
{
	if (!line.empty() && line[0] == ':') {
		size_t space = line.find(' ');
		if (space == std::string_view::npos)
			return {};
		line.remove_prefix(space + 1);
	}
	return line.substr(0, line.find(' '));
}

// run_load() changes this once, from setting_up to one of the other two; the workers just read it.
enum class Stage { setting_up, sending, stopping };

/* What the worker threads share: the connections (each touched by its owner alone), the start signal,
 * the counts that end the drain, each sender's deliveries seen (for its window), and the first error. */
struct Shared {
	const Options &opt;
	int threads;
	std::vector<Conn> conns;
	std::vector<std::atomic<uint64_t>> seen_of; /* per sender: its deliveries seen (or found missing), published */
	// A worker adds its whole share at once when its set_up() succeeds, so this reaches
	// opt.clients when the last worker is through.
	std::atomic<int> ready{0};
	std::atomic<Stage> stage{Stage::setting_up};
	// Stored before stage becomes sending, so a worker that sees the new stage also sees the start
	// time.
	std::atomic<uint64_t> t0{0};
	// Raised after the worker has added to sent. Once this equals the thread count, sent is final
	// and the drain may compare against it.
	std::atomic<int> done_sending{0};
	std::atomic<uint64_t> sent{0};
	std::atomic<uint64_t> accounted{0}; /* deliveries and gaps, published by the workers */
	std::atomic<bool> failed{false};
	std::mutex error_lock;
	std::string error;

	// Both vectors get their final size here. Workers keep references into conns, and atomics
	// cannot be moved, so neither vector may grow later.
	Shared(const Options &o, int t)
	    : opt(o), threads(t), conns(static_cast<size_t>(o.clients)), seen_of(static_cast<size_t>(o.senders))
	{
	}

	// Keeps the first reason, since later failures are often consequences of it. The flag makes
	// poll() return false in the other workers too, which ends their loops.
	void fail(const std::string &why)
	{
		std::lock_guard<std::mutex> hold(error_lock);
		if (error.empty())
			error = why;
		failed = true;
	}
};

/* One thread's share of the clients: every connection whose number modulo the thread count is its own. */
struct Worker {
	Shared &sh;
	const Options &opt;
	int id;
	// This thread's own counts, touched by no other thread while it runs; merge() adds them up
	// after the join.
	Result res;
	int ep = -1;
	std::vector<Conn> &conns;
	std::vector<int> own;
	std::vector<int> own_senders;
	std::vector<uint64_t> sent_by;        /* per sender */
	std::vector<uint64_t> seen_by_me;     /* per sender: its deliveries this worker's members saw or missed */
	std::vector<uint64_t> seen_published; /* the part of seen_by_me already added to the shared count */
	std::vector<uint32_t> latency_us;
	std::mt19937_64 rng{std::random_device{}()};
	size_t launched = 0;
	size_t settled = 0; /* connections that have their JOIN's reply (idle: their welcome); the rest are in flight */
	int ready = 0;
	// Sequence numbers skipped over. Added to the deliveries they give what this worker has
	// accounted for, so a loss noticed by a gap does not hold up the drain.
	uint64_t gaps = 0;
	uint64_t published = 0;
	uint64_t last_delivery_ns = 0;
	uint64_t read_ns = 0;   /* the time of the read being processed */
	std::vector<int> dirty; /* connections with output to flush */

	Worker(Shared &s, int i) : sh(s), opt(s.opt), id(i), conns(s.conns)
	{
		// With 10 clients, 3 senders and 4 threads, worker 1 owns clients 1, 5 and 9 and sender 1.
		// Sender numbers are client numbers, so a worker sends on connections it owns itself.
		// Worker 3 gets no sender.
		for (int c = i; c < opt.clients; c += s.threads)
			own.push_back(c);
		for (int c = i; c < opt.senders; c += s.threads)
			own_senders.push_back(c);
		seen_by_me.assign(static_cast<size_t>(opt.senders), 0);
		seen_published.assign(static_cast<size_t>(opt.senders), 0);
	}

	bool websocket() const
	{
		return opt.transport != Transport::tcp;
	}

	// Returns false so that a caller can record the error and give up in one statement.
	bool fail(const std::string &why)
	{
		sh.fail(why);
		return false;
	}

	// Epoll is level-triggered here: with EPOLLOUT left on and nothing to send, every wait would
	// return at once and the loop would spin. Skips the system call when the state is already
	// right.
	void arm(Conn &c, bool want_out)
	{
		if (c.writing == want_out)
			return;
		epoll_event ev{};
		ev.events = EPOLLIN | (want_out ? EPOLLOUT : 0u);
		ev.data.u32 = static_cast<uint32_t>(c.index);
		epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
		c.writing = want_out;
	}

	// Sends until the buffer is empty or the socket is full. What remains goes out on a later
	// EPOLLOUT, which arm() requests here and withdraws once the buffer has drained.
	bool flush(Conn &c)
	{
		while (!c.out.empty()) {
			// Without MSG_NOSIGNAL a connection closed by the server would raise SIGPIPE and end
			// the process instead of giving an error to report.
			ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
				break;
			if (n < 0)
				return fail("client " + std::to_string(c.index) + ": send: " + strerror(errno));
			c.out.erase(0, static_cast<size_t>(n));
		}
		arm(c, !c.out.empty());
		return true;
	}

	void queue_line(Conn &c, std::string_view line)
	{
		// Must come before the append: an empty buffer means nobody has yet arranged a flush for
		// it. A buffer with bytes left is already listed or waits for EPOLLOUT.
		if (c.out.empty())
			dirty.push_back(c.index);
		switch (opt.transport) {
		case Transport::tcp:
			c.out.append(line);
			c.out.append("\r\n");
			return;
		case Transport::ws_binary:
			ws_append_frame(c.out, OP_BINARY, line, static_cast<uint32_t>(rng()));
			return;
		case Transport::ws_text:
			ws_append_frame(c.out, OP_TEXT, line, static_cast<uint32_t>(rng()));
			return;
		// The proxy sees a byte stream in which frame borders mean nothing, so the line end
		// travels inside the payload. In the two modes above, the frame itself ends the line.
		case Transport::ws: {
			std::string with_end(line);
			with_end += "\r\n";
			ws_append_frame(c.out, OP_BINARY, with_end, static_cast<uint32_t>(rng()));
			return;
		}
		}
	}

	bool flush_dirty()
	{
		for (int i : dirty)
			if (!flush(conns[static_cast<size_t>(i)]))
				return false;
		dirty.clear();
		return true;
	}

	std::string nick(int index) const
	{
		return opt.nick_prefix + std::to_string(index);
	}

	// Starts the next connection of this worker's share; the caller checks that one is left. The
	// connect does not block, and on_event() learns its outcome.
	bool launch()
	{
		Conn &c = conns[static_cast<size_t>(own[launched])];
		// Set before anything can fail or be registered: epoll carries this number back, and
		// on_event() uses it to find the connection.
		c.index = own[launched++];
		c.next_seq.assign(static_cast<size_t>(opt.senders), 0);
		c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		if (c.fd < 0)
			return fail(std::string("socket: ") + strerror(errno) + " (raise ulimit -n)");
		// Nagle's algorithm could hold back a short line until earlier data is acknowledged, and
		// that wait would be counted as latency of the server.
		int one = 1;
		setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_port = htons(static_cast<uint16_t>(opt.port));
		if (inet_pton(AF_INET, opt.host.c_str(), &sa.sin_addr) != 1)
			return fail("bad IPv4 address " + opt.host);
		if (connect(c.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 && errno != EINPROGRESS)
			return fail(std::string("connect: ") + strerror(errno));
		epoll_event ev{};
		ev.events = EPOLLIN | EPOLLOUT;
		ev.data.u32 = static_cast<uint32_t>(c.index);
		epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
		// Mirrors the EPOLLOUT just registered, so that arm() knows there is something to switch
		// off after the first complete flush.
		c.writing = true;
		return true;
	}

	// Called once the TCP connection stands. Plain TCP registers at once; a WebSocket first sends
	// its upgrade request, and on_input() registers after the response has been checked.
	void start_session(Conn &c)
	{
		if (!websocket()) {
			register_client(c);
			return;
		}
		unsigned char raw[KEY_BYTES];
		for (unsigned char &b : raw)
			b = static_cast<unsigned char>(rng());
		char key[KEY_TEXT_SIZE];
		b64_encode(raw, sizeof raw, key, sizeof key);
		c.key = key;
		// The request is plain HTTP and must not be framed, so it bypasses queue_line() and has to
		// list the connection for flushing itself.
		if (c.out.empty())
			dirty.push_back(c.index);
		c.out += ws_request(opt.host + ":" + std::to_string(opt.port), "/", c.key, opt.protocol, opt.origin);
		c.phase = Phase::upgrading;
	}

	// CAP REQ goes ahead of NICK and USER so that the server holds registration open for the
	// negotiation; CAP END then lets it finish. Without capabilities neither is sent.
	void register_client(Conn &c)
	{
		c.phase = Phase::registering;
		if (!opt.caps.empty())
			queue_line(c, "CAP REQ :" + opt.caps);
		queue_line(c, "NICK " + nick(c.index));
		queue_line(c, "USER load 0 * :load generator");
		if (!opt.caps.empty())
			queue_line(c, "CAP END");
	}

	void become_ready(Conn &c)
	{
		c.phase = Phase::ready;
		ready++;
	}

	/* On a network of linked servers a JOIN reaches the other servers some time after its own reply: a sender
	 * whose server had not yet learnt of a member elsewhere would send past it. So a sender waits until it has
	 * seen every other client in the channel, and every other client until it has seen every sender. */
	void start_joining(Conn &c)
	{
		c.phase = Phase::joining;
		const bool sender = c.index < opt.senders;
		// With 10 clients and 3 senders, sender 1 must see 9 others, all but itself. Client 7 must
		// see the 3 senders; it is not one of them, so nothing is taken off.
		const int among = sender ? opt.clients : opt.senders;
		c.met.assign(static_cast<size_t>(among), false);
		c.met_needed = among - (c.index < among ? 1 : 0);
		queue_line(c, "JOIN " + opt.channel);
	}

	// Marks the members this line shows and makes the connection ready once both conditions hold.
	// NAMES may end before the last member has joined, so a later JOIN can be the line that
	// completes it.
	void note_members(Conn &c, std::string_view line)
	{
		for (int n : members_shown(line, opt.channel, opt.nick_prefix, static_cast<int>(c.met.size()))) {
			// The client's own JOIN comes back to it, and a member can appear in both NAMES and a
			// JOIN. Counting either twice would make it ready too early.
			if (n == c.index || c.met[static_cast<size_t>(n)])
				continue;
			c.met[static_cast<size_t>(n)] = true;
			c.met_count++;
		}
		if (c.names_done && c.met_count == c.met_needed) {
			// Swapping with an empty vector gives the memory back, which clear() would not. The
			// list is not needed again, because on_line() stops calling here once the phase is
			// ready.
			std::vector<bool>().swap(c.met);
			become_ready(c);
		}
	}

	// Checks the sequence per sender and records the latency. Faults are counted and the run goes
	// on, so this returns true in each case. A client's own message coming back counts as corrupt.
	bool on_delivery(Conn &c, const Delivery &d, std::string_view line)
	{
		if (d.sender >= static_cast<uint32_t>(opt.senders) || d.sender == static_cast<uint32_t>(c.index))
			return on_corrupt(c, line);
		uint64_t &expect = c.next_seq[d.sender];
		// A number already passed was counted when it arrived or as part of a gap. Counting it
		// again would make the drain end early, so it goes to reordered alone.
		if (d.seq < expect) {
			res.reordered++;
			note_fault(c, "out of order or repeated", line);
			return true;
		}
		if (d.seq > expect) {
			gaps += d.seq - expect;
			note_fault(c, "gap before", line);
		}
		// Counts the message and the gap before it. Expecting 5 and getting 8 adds 3 to gaps and 4
		// here, and 9 is expected next. Lost messages thus free the sender's window too.
		seen_by_me[d.sender] += d.seq + 1 - expect;
		expect = d.seq + 1;
		res.delivered++;
		last_delivery_ns = read_ns;
		uint64_t us = read_ns > d.sent_ns ? (read_ns - d.sent_ns) / 1000 : 0;
		latency_us.push_back(static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX)));
		return true;
	}

	// Not counted as a delivery, so the message shows up as a gap when the sender's next one
	// arrives.
	bool on_corrupt(Conn &c, std::string_view line)
	{
		res.corrupt++;
		note_fault(c, "corrupt", line);
		return true;
	}

	// Keeps the first fault of this worker, cut to 200 bytes of the line, so a flood of faults
	// costs no further memory.
	void note_fault(const Conn &c, const char *what, std::string_view line)
	{
		if (!res.first_fault.empty())
			return;
		res.first_fault = std::string(what) + " at client " + std::to_string(c.index) + ": " +
		                  std::string(line.substr(0, 200));
	}

	// Handles one line without its line end. A ready client looks for traffic first; what is not
	// traffic falls through to the handling that other phases use. False ends the run.
	bool on_line(Conn &c, std::string_view tagged)
	{
		const std::string_view line = without_tags(tagged);
		if (c.phase == Phase::ready) {
			Delivery d;
			switch (classify_line(line, opt.channel, opt.nick_prefix, opt.pad, d)) {
			case LineKind::delivery:
				return on_delivery(c, d, line);
			case LineKind::corrupt:
				return on_corrupt(c, line);
			case LineKind::other:
				break;
			}
		}
		std::string_view cmd = command_of(line);
		if (cmd == "PING") {
			std::string pong(line.substr(line.find("PING")));
			pong[1] = 'O';
			queue_line(c, pong);
			return true;
		}
		if (cmd == "ERROR") {
			// Not a failure yet. The server closes the connection next, and the error reported
			// then quotes this text.
			c.last_error = line;
			return true;
		}
		if (c.phase == Phase::registering && cmd == "001") {
			if (opt.idle) {
				settled++;
				become_ready(c);
				return true;
			}
			start_joining(c);
			return true;
		}
		if (c.phase == Phase::registering && (cmd == "432" || cmd == "433" || cmd == "465"))
			return fail("client " + std::to_string(c.index) + " not registered: " + std::string(line));
		if (c.phase == Phase::joining) {
			// Set before note_members(), which may complete the join on this very line. settled is
			// raised here and not at readiness: a sender becomes ready after all clients have
			// joined, so a batch of waiting senders would otherwise block the launches they wait
			// for.
			if (!c.names_done && cmd == "366") {
				c.names_done = true;
				settled++;
			}
			note_members(c, line);
		}
		// The phase is tested again because note_members() may just have made the client ready.
		// These numerics are the server's refusals of a JOIN.
		if (c.phase == Phase::joining && (cmd == "403" || cmd == "471" || cmd == "473" || cmd == "474"))
			return fail("client " + std::to_string(c.index) + " cannot join: " + std::string(line));
		return true;
	}

	// Hands over each complete line and keeps an unfinished tail for the next read. The CR before
	// the LF is optional. The views point into buf, so on_line() must not change it.
	bool split_lines(Conn &c, std::string &buf)
	{
		size_t start = 0;
		for (;;) {
			size_t lf = buf.find('\n', start);
			if (lf == std::string::npos)
				break;
			size_t end = lf > start && buf[lf - 1] == '\r' ? lf - 1 : lf;
			if (!on_line(c, std::string_view(buf).substr(start, end - start)))
				return false;
			start = lf + 1;
		}
		// One erase after the loop, so that the remaining bytes are not moved again for every
		// line.
		buf.erase(0, start);
		return true;
	}

	bool on_frame(Conn &c, const WsFrame &f)
	{
		if (f.opcode == OP_PING) {
			// A pong must carry the payload of its ping (RFC 6455 section 5.5.3).
			if (c.out.empty())
				dirty.push_back(c.index);
			ws_append_frame(c.out, OP_PONG, f.payload, static_cast<uint32_t>(rng()));
			return true;
		}
		if (f.opcode == OP_PONG)
			return true;
		if (f.opcode == OP_CLOSE)
			return fail("client " + std::to_string(c.index) + ": close frame from the server" +
			            (c.last_error.empty() ? "" : " after " + c.last_error));
		// A line may span frames and a frame may hold several lines, so payloads are joined before
		// they are split.
		if (opt.transport == Transport::ws) {
			c.stream.append(f.payload);
			return split_lines(c, c.stream);
		}
		int want = opt.transport == Transport::ws_text ? OP_TEXT : OP_BINARY;
		if (f.opcode != want || !f.fin || f.payload.find_first_of("\r\n") != std::string_view::npos) {
			res.corrupt++;
			note_fault(c, "frame not one whole line of the negotiated type", f.payload);
			return true;
		}
		return on_line(c, f.payload);
	}

	bool on_input(Conn &c)
	{
		// Nothing is consumed until the blank line that ends the head has arrived. The length
		// limit applies while it is still missing.
		if (c.phase == Phase::upgrading) {
			size_t end = c.in.find("\r\n\r\n");
			if (end == std::string::npos) {
				if (c.in.size() > MAX_RESPONSE_HEAD)
					return fail("client " + std::to_string(c.index) +
					            ": no end of the response head");
				return true;
			}
			std::string why = ws_check_response(std::string_view(c.in).substr(0, end + 4), c.key,
			                                    opt.protocol, opt.transport != Transport::ws);
			if (!why.empty())
				return fail("client " + std::to_string(c.index) + " handshake: " + why);
			// Frames may have arrived in the same read behind the head. They stay in the buffer,
			// and the loop below parses them at once.
			c.in.erase(0, end + 4);
			register_client(c);
		}
		if (!websocket())
			return split_lines(c, c.in);
		size_t at = 0;
		for (;;) {
			WsFrame f;
			std::string why;
			int r = ws_parse_frame(std::string_view(c.in).substr(at), f, why);
			if (r < 0)
				return fail("client " + std::to_string(c.index) + ": bad frame: " + why);
			if (r == 0)
				break;
			at += f.size;
			if (!on_frame(c, f))
				return false;
		}
		c.in.erase(0, at);
		return true;
	}

	// Does one read per event; if more is waiting, level-triggered epoll reports the socket again,
	// and other connections get their turn. A close by the server is a failure in any phase.
	bool on_readable(Conn &c)
	{
		char buf[READ_CHUNK];
		ssize_t n = recv(c.fd, buf, sizeof buf, 0);
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
			return true;
		if (n <= 0)
			return fail("client " + std::to_string(c.index) + ": connection closed by the server" +
			            (c.last_error.empty() ? "" : ": " + c.last_error) +
			            (n < 0 ? std::string(" (") + strerror(errno) + ")" : ""));
		// One time for all lines of this read: latency ends when the bytes were received, not when
		// their line was parsed.
		read_ns = now_ns();
		c.in.append(buf, static_cast<size_t>(n));
		return on_input(c);
	}

	bool on_event(const epoll_event &ev)
	{
		Conn &c = conns[ev.data.u32];
		if (c.phase == Phase::connecting) {
			if (!(ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
				return true;
			// A non-blocking connect reports its result here. The socket also becomes writable
			// when the connect has failed, so EPOLLOUT alone proves nothing.
			int err = 0;
			socklen_t len = sizeof err;
			getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
			if (err != 0)
				return fail("client " + std::to_string(c.index) + ": connect: " + strerror(err));
			start_session(c);
			return flush_dirty();
		}
		// Hang-ups and errors go through the read as well, which takes any bytes still waiting and
		// yields the errno for the message.
		if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR))
			if (!on_readable(c))
				return false;
		if ((ev.events & EPOLLOUT) && !flush(c))
			return false;
		return true;
	}

	// One turn of the loop: wait, handle the events, publish the counts, flush what the handlers
	// queued. An interrupted wait counts as one without events. False when this or another worker
	// has failed.
	bool poll(int timeout_ms)
	{
		epoll_event events[MAX_EVENTS];
		int n = epoll_wait(ep, events, MAX_EVENTS, timeout_ms);
		if (n < 0 && errno != EINTR)
			return fail(std::string("epoll_wait: ") + strerror(errno));
		for (int i = 0; i < n; i++)
			if (!on_event(events[i]))
				return false;
		// Adds just the growth, since all workers share the counter: with 40 deliveries, 2 gaps
		// and 30 already published, 12 are added.
		uint64_t now_accounted = res.delivered + gaps;
		sh.accounted.fetch_add(now_accounted - published, std::memory_order_relaxed);
		published = now_accounted;
		for (size_t s = 0; s < seen_by_me.size(); s++)
			if (seen_by_me[s] != seen_published[s]) {
				sh.seen_of[s].fetch_add(seen_by_me[s] - seen_published[s], std::memory_order_relaxed);
				seen_published[s] = seen_by_me[s];
			}
		return !sh.failed && flush_dirty();
	}

	bool set_up()
	{
		uint64_t limit = now_ns() + static_cast<uint64_t>(opt.setup_timeout * 1e9);
		// The limit is split over the threads: 200 over 4 gives 50 each. At least 1, or a small
		// limit would let no connection start.
		size_t batch = static_cast<size_t>(std::max(1, opt.connect_batch / sh.threads));
		while (ready < static_cast<int>(own.size())) {
			while (launched < own.size() && launched - settled < batch)
				if (!launch())
					return false;
			if (!poll(IDLE_WAIT_MS))
				return false;
			if (now_ns() > limit)
				return fail(
				    "only " + std::to_string(sh.ready + ready) + " of " + std::to_string(opt.clients) +
				    " clients registered, joined and saw the channel's members within the setup "
				    "timeout");
		}
		sh.ready += ready;
		return true;
	}

	// Queues what the clock says is due by now. At 50 messages a second, 0.5 seconds in, 25 are
	// due; with 20 sent it queues 5, so a late turn catches up. A worker without senders has
	// nothing due, and the modulo by n is not reached.
	bool send_due(uint64_t t0, double rate, uint64_t total_due, size_t &next)
	{
		uint64_t now = now_ns();
		double elapsed = static_cast<double>(now - t0) / 1e9;
		uint64_t due = std::min<uint64_t>(total_due, static_cast<uint64_t>(rate * elapsed));
		size_t n = own_senders.size();
		const uint64_t members = static_cast<uint64_t>(opt.clients - 1);
		while (res.sent < due) {
			size_t tried = 0;
			for (; tried < n; tried++, next = (next + 1) % n) {
				/* A message is unseen until every member has it: the sender's window holds its window's
				 * worth of deliveries to every member, whichever generator thread reads them. */
				size_t s = static_cast<size_t>(own_senders[next]);
				uint64_t seen = sh.seen_of[s].load(std::memory_order_relaxed);
				// With 10 clients and a window of 2, up to 18 deliveries may be open. After 5
				// messages and 30 deliveries seen, 45 - 30 = 15 are open, so a sixth may go.
				if (opt.window == 0 ||
				    sent_by[s] * members - seen < static_cast<uint64_t>(opt.window) * members)
					break;
			}
			// Every window is full. That is no failure: the next turn of the loop reads more
			// deliveries and tries again.
			if (tried == n)
				return true;
			size_t s = static_cast<size_t>(own_senders[next]);
			std::string line = "PRIVMSG " + opt.channel + " :" +
			                   message_body(static_cast<uint32_t>(s), sent_by[s], now_ns(), opt.pad);
			queue_line(conns[s], line);
			sent_by[s]++;
			res.sent++;
			next = (next + 1) % n;
		}
		return true;
	}

	// Sends this worker's part of the load, then keeps reading until all deliveries are accounted
	// for. With 3 senders, 200 messages a second and 3 seconds, a worker owning one sender has 200
	// of the 600 messages.
	bool run_traffic()
	{
		sent_by.assign(static_cast<size_t>(opt.senders), 0);
		double share = static_cast<double>(own_senders.size()) / opt.senders;
		double rate = opt.rate * share;
		uint64_t total_due = static_cast<uint64_t>(std::llround(opt.rate * opt.duration * share));
		uint64_t t0 = sh.t0;
		uint64_t send_end = t0 + static_cast<uint64_t>(opt.duration * 1e9);
		size_t next = 0;
		/* Open loop: until every scheduled message is out. With a window, the time limit stops it. */
		while (res.sent < total_due && (opt.window == 0 || now_ns() < send_end)) {
			if (!send_due(t0, rate, total_due, next) || !flush_dirty() || !poll(TICK_MS))
				return false;
		}
		res.send_seconds = static_cast<double>(now_ns() - t0) / 1e9;
		sh.sent += res.sent;
		sh.done_sending++;
		uint64_t per_message = static_cast<uint64_t>(opt.clients - 1);
		uint64_t drain_end = now_ns() + static_cast<uint64_t>(opt.drain * 1e9);
		// Waits for the other senders as well, since their messages reach this worker's members.
		// 600 messages to 10 clients make 5400 deliveries. A sender's last message, if lost,
		// leaves no gap, and then the drain time ends the wait.
		while (sh.done_sending < sh.threads || sh.accounted < sh.sent * per_message) {
			if (now_ns() > drain_end)
				break;
			if (!poll(IDLE_WAIT_MS))
				return false;
		}
		return true;
	}

	void run()
	{
		ep = epoll_create1(EPOLL_CLOEXEC);
		if (ep < 0) {
			fail(std::string("epoll_create1: ") + strerror(errno));
			return;
		}
		if (!set_up())
			return;
		// Keeps polling while others are still setting up or an idle run is held, so that PINGs
		// are answered and the connections stay open.
		while (sh.stage == Stage::setting_up)
			if (!poll(IDLE_WAIT_MS))
				return;
		if (sh.stage == Stage::sending)
			run_traffic();
	}

	// Closes the connections this worker launched. run_load() destroys the workers after joining
	// their threads and before the shared state they refer to.
	~Worker()
	{
		for (int i : own)
			if (conns[static_cast<size_t>(i)].fd >= 0)
				close(conns[static_cast<size_t>(i)].fd);
		if (ep >= 0)
			close(ep);
	}
};

// Reorders the samples, which nobody needs in order. With 101 of them the median is index 50 and
// the 99th percentile index 99. Without samples the results stay as they were.
void percentiles(std::vector<uint32_t> &latency_us, Result &res)
{
	if (latency_us.empty())
		return;
	auto at = [&](double q) {
		size_t k = static_cast<size_t>(q * static_cast<double>(latency_us.size() - 1));
		std::nth_element(latency_us.begin(), latency_us.begin() + static_cast<long>(k), latency_us.end());
		return static_cast<double>(latency_us[k]);
	};
	res.p50_us = at(0.50);
	res.p99_us = at(0.99);
	res.max_us = static_cast<double>(*std::max_element(latency_us.begin(), latency_us.end()));
}

// Runs after the threads are joined. res.clients and res.server_cpu_seconds must be set already,
// since the expected count and the CPU per million are derived from them.
void merge(const std::vector<std::unique_ptr<Worker>> &workers, uint64_t t0, Result &res)
{
	std::vector<uint32_t> latency_us;
	uint64_t last_delivery_ns = 0;
	for (const auto &w : workers) {
		res.sent += w->res.sent;
		res.delivered += w->res.delivered;
		res.corrupt += w->res.corrupt;
		res.reordered += w->res.reordered;
		res.send_seconds = std::max(res.send_seconds, w->res.send_seconds);
		last_delivery_ns = std::max(last_delivery_ns, w->last_delivery_ns);
		latency_us.insert(latency_us.end(), w->latency_us.begin(), w->latency_us.end());
		if (res.first_fault.empty())
			res.first_fault = w->res.first_fault;
	}
	res.expected = res.sent * static_cast<uint64_t>(res.clients - 1);
	// Taking the smaller value keeps the unsigned subtraction from wrapping if more arrived than
	// was expected.
	res.lost = res.expected - std::min(res.expected, res.delivered);
	uint64_t end = std::max(last_delivery_ns, t0 + static_cast<uint64_t>(res.send_seconds * 1e9));
	res.delivery_seconds = static_cast<double>(end - t0) / 1e9;
	res.throughput = res.delivery_seconds > 0 ? static_cast<double>(res.delivered) / res.delivery_seconds : 0;
	res.cpu_per_million = res.delivered ? res.server_cpu_seconds / static_cast<double>(res.delivered) * 1e6 : 0;
	if (res.lost && res.first_fault.empty())
		res.first_fault = std::to_string(res.lost) + " deliveries missing after the drain time";
	percentiles(latency_us, res);
}

} // namespace

// Runs the workers and measures around them: memory before and after the setup, CPU from the start
// signal to the join. The threads are capped at the number of clients, so none is left without a
// connection.
bool run_load(const Options &opt, Result &res, std::string &error)
{
	int threads = std::max(1, std::min(opt.threads, opt.clients));
	Shared sh(opt, threads);
	std::vector<std::unique_ptr<Worker>> workers;
	for (int i = 0; i < threads; i++)
		workers.push_back(std::make_unique<Worker>(sh, i));
	res.clients = opt.clients;
	res.rss_before_kb = opt.server_pid ? proc_rss_kb(opt.server_pid) : 0;
	uint64_t start = now_ns();
	std::vector<std::thread> running;
	for (auto &w : workers)
		running.emplace_back([&w] { w->run(); });
	while (sh.ready < opt.clients && !sh.failed)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	res.setup_seconds = static_cast<double>(now_ns() - start) / 1e9;
	if (opt.idle && !sh.failed)
		std::this_thread::sleep_for(std::chrono::duration<double>(opt.hold));
	res.rss_after_kb = opt.server_pid ? proc_rss_kb(opt.server_pid) : 0;
	res.rss_per_conn_bytes = static_cast<double>(res.rss_after_kb - res.rss_before_kb) * 1024.0 / opt.clients;
	// Taken after the setup, so that connecting and joining do not count towards the cost of the
	// traffic.
	CpuTimes server0 = opt.server_pid ? proc_cpu_times(opt.server_pid) : CpuTimes{};
	CpuTimes self0 = self_cpu_times();
	// The time goes first: a worker starts to send as soon as it sees the stage, and it computes
	// its schedule from t0.
	sh.t0 = now_ns();
	sh.stage = opt.idle || sh.failed ? Stage::stopping : Stage::sending;
	for (std::thread &t : running)
		t.join();
	CpuTimes server1 = opt.server_pid ? proc_cpu_times(opt.server_pid) : CpuTimes{};
	CpuTimes self1 = self_cpu_times();
	res.server_user_seconds = server1.user - server0.user;
	res.server_cpu_seconds = res.server_user_seconds + server1.system - server0.system;
	res.load_user_seconds = self1.user - self0.user;
	res.load_cpu_seconds = res.load_user_seconds + self1.system - self0.system;
	if (!opt.idle)
		merge(workers, sh.t0, res);
	// No lock is needed, as all threads have been joined.
	error = sh.error;
	return error.empty();
}

} // namespace load
