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
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace load
{

namespace
{

/* One read takes what a busy member gathers between two turns of the loop. */
constexpr size_t kReadChunk = 65536;
/* Events taken per epoll_wait. */
constexpr int kMaxEvents = 512;
/* The send schedule is kept to the millisecond. */
constexpr int kTickMs = 1;
/* Waits while nothing is scheduled. */
constexpr int kIdleWaitMs = 50;
/* A WebSocket key is 16 random bytes (RFC 6455 section 4.1). */
constexpr size_t kKeyBytes = 16;
/* Base64 of the key (24 characters) and its NUL, with room to spare. */
constexpr size_t kKeyTextSize = 32;
/* A response head longer than this is not a WebSocket server answering. */
constexpr size_t kMaxResponseHead = 8192;

enum class Phase { connecting, upgrading, registering, joining, ready };

struct Conn {
	int fd = -1;
	int index = 0;
	Phase phase = Phase::connecting;
	std::string in;
	std::string stream; /* ws via a proxy: frame payloads joined into the byte stream of lines */
	std::string out;
	std::string key;
	std::string last_error;         /* the server's ERROR line, if one came */
	bool writing = false;           /* EPOLLOUT is armed */
	std::vector<uint64_t> next_seq; /* per sender, the next sequence number expected */
};

uint64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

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

struct Engine {
	const Options &opt;
	Result &res;
	std::string error;
	int ep = -1;
	std::vector<Conn> conns;
	std::vector<uint64_t> sent_by; /* per sender */
	std::vector<uint32_t> latency_us;
	std::mt19937_64 rng{std::random_device{}()};
	int launched = 0;
	int ready = 0;
	uint64_t gaps = 0;
	uint64_t last_delivery_ns = 0;
	uint64_t read_ns = 0;   /* the time of the read being processed */
	std::vector<int> dirty; /* connections with output to flush */

	Engine(const Options &o, Result &r) : opt(o), res(r)
	{
	}

	bool websocket() const
	{
		return opt.transport != Transport::tcp;
	}

	bool fail(const std::string &why)
	{
		if (error.empty())
			error = why;
		return false;
	}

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

	bool flush(Conn &c)
	{
		while (!c.out.empty()) {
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
		if (c.out.empty())
			dirty.push_back(c.index);
		switch (opt.transport) {
		case Transport::tcp:
			c.out.append(line);
			c.out.append("\r\n");
			return;
		case Transport::ws_binary:
			ws_append_frame(c.out, kOpBinary, line, static_cast<uint32_t>(rng()));
			return;
		case Transport::ws_text:
			ws_append_frame(c.out, kOpText, line, static_cast<uint32_t>(rng()));
			return;
		case Transport::ws: {
			std::string with_end(line);
			with_end += "\r\n";
			ws_append_frame(c.out, kOpBinary, with_end, static_cast<uint32_t>(rng()));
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

	bool launch()
	{
		Conn &c = conns[static_cast<size_t>(launched)];
		c.index = launched++;
		c.next_seq.assign(static_cast<size_t>(opt.senders), 0);
		c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		if (c.fd < 0)
			return fail(std::string("socket: ") + strerror(errno) + " (raise ulimit -n)");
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
		c.writing = true;
		return true;
	}

	void start_session(Conn &c)
	{
		if (!websocket()) {
			register_client(c);
			return;
		}
		unsigned char raw[kKeyBytes];
		for (unsigned char &b : raw)
			b = static_cast<unsigned char>(rng());
		char key[kKeyTextSize];
		b64_encode(raw, sizeof raw, key, sizeof key);
		c.key = key;
		if (c.out.empty())
			dirty.push_back(c.index);
		c.out += ws_request(opt.host + ":" + std::to_string(opt.port), "/", c.key, opt.protocol);
		c.phase = Phase::upgrading;
	}

	void register_client(Conn &c)
	{
		c.phase = Phase::registering;
		queue_line(c, "NICK " + nick(c.index));
		queue_line(c, "USER load 0 * :load generator");
	}

	void become_ready(Conn &c)
	{
		c.phase = Phase::ready;
		ready++;
	}

	bool on_delivery(Conn &c, const Delivery &d, std::string_view line)
	{
		if (d.sender >= static_cast<uint32_t>(opt.senders) || d.sender == static_cast<uint32_t>(c.index))
			return on_corrupt(c, line);
		uint64_t &expect = c.next_seq[d.sender];
		if (d.seq < expect) {
			res.reordered++;
			note_fault(c, "out of order or repeated", line);
			return true;
		}
		if (d.seq > expect) {
			gaps += d.seq - expect;
			note_fault(c, "gap before", line);
		}
		expect = d.seq + 1;
		res.delivered++;
		last_delivery_ns = read_ns;
		uint64_t us = read_ns > d.sent_ns ? (read_ns - d.sent_ns) / 1000 : 0;
		latency_us.push_back(static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX)));
		return true;
	}

	bool on_corrupt(Conn &c, std::string_view line)
	{
		res.corrupt++;
		note_fault(c, "corrupt", line);
		return true;
	}

	void note_fault(const Conn &c, const char *what, std::string_view line)
	{
		if (!res.first_fault.empty())
			return;
		res.first_fault = std::string(what) + " at client " + std::to_string(c.index) + ": " +
		                  std::string(line.substr(0, 200));
	}

	bool on_line(Conn &c, std::string_view line)
	{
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
			c.last_error = line;
			return true;
		}
		if (c.phase == Phase::registering && cmd == "001") {
			if (opt.idle) {
				become_ready(c);
				return true;
			}
			c.phase = Phase::joining;
			queue_line(c, "JOIN " + opt.channel);
			return true;
		}
		if (c.phase == Phase::registering && (cmd == "432" || cmd == "433" || cmd == "465"))
			return fail("client " + std::to_string(c.index) + " not registered: " + std::string(line));
		if (c.phase == Phase::joining && cmd == "366")
			become_ready(c);
		if (c.phase == Phase::joining && (cmd == "403" || cmd == "471" || cmd == "473" || cmd == "474"))
			return fail("client " + std::to_string(c.index) + " cannot join: " + std::string(line));
		return true;
	}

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
		buf.erase(0, start);
		return true;
	}

	bool on_frame(Conn &c, const WsFrame &f)
	{
		if (f.opcode == kOpPing) {
			if (c.out.empty())
				dirty.push_back(c.index);
			ws_append_frame(c.out, kOpPong, f.payload, static_cast<uint32_t>(rng()));
			return true;
		}
		if (f.opcode == kOpPong)
			return true;
		if (f.opcode == kOpClose)
			return fail("client " + std::to_string(c.index) + ": close frame from the server" +
			            (c.last_error.empty() ? "" : " after " + c.last_error));
		if (opt.transport == Transport::ws) {
			c.stream.append(f.payload);
			return split_lines(c, c.stream);
		}
		int want = opt.transport == Transport::ws_text ? kOpText : kOpBinary;
		if (f.opcode != want || !f.fin || f.payload.find_first_of("\r\n") != std::string_view::npos) {
			res.corrupt++;
			note_fault(c, "frame not one whole line of the negotiated type", f.payload);
			return true;
		}
		return on_line(c, f.payload);
	}

	bool on_input(Conn &c)
	{
		if (c.phase == Phase::upgrading) {
			size_t end = c.in.find("\r\n\r\n");
			if (end == std::string::npos) {
				if (c.in.size() > kMaxResponseHead)
					return fail("client " + std::to_string(c.index) +
					            ": no end of the response head");
				return true;
			}
			std::string why = ws_check_response(std::string_view(c.in).substr(0, end + 4), c.key,
			                                    opt.protocol, opt.transport != Transport::ws);
			if (!why.empty())
				return fail("client " + std::to_string(c.index) + " handshake: " + why);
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

	bool on_readable(Conn &c)
	{
		char buf[kReadChunk];
		ssize_t n = recv(c.fd, buf, sizeof buf, 0);
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
			return true;
		if (n <= 0)
			return fail("client " + std::to_string(c.index) + ": connection closed by the server" +
			            (c.last_error.empty() ? "" : ": " + c.last_error) +
			            (n < 0 ? std::string(" (") + strerror(errno) + ")" : ""));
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
			int err = 0;
			socklen_t len = sizeof err;
			getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
			if (err != 0)
				return fail("client " + std::to_string(c.index) + ": connect: " + strerror(err));
			start_session(c);
			return flush_dirty();
		}
		if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR))
			if (!on_readable(c))
				return false;
		if ((ev.events & EPOLLOUT) && !flush(c))
			return false;
		return true;
	}

	bool poll(int timeout_ms)
	{
		epoll_event events[kMaxEvents];
		int n = epoll_wait(ep, events, kMaxEvents, timeout_ms);
		if (n < 0 && errno != EINTR)
			return fail(std::string("epoll_wait: ") + strerror(errno));
		for (int i = 0; i < n; i++)
			if (!on_event(events[i]))
				return false;
		return flush_dirty();
	}

	bool set_up()
	{
		uint64_t start = now_ns();
		uint64_t limit = start + static_cast<uint64_t>(opt.setup_timeout * 1e9);
		while (ready < opt.clients) {
			while (launched < opt.clients && launched - ready < opt.connect_batch)
				if (!launch())
					return false;
			if (!poll(kIdleWaitMs))
				return false;
			if (now_ns() > limit)
				return fail("only " + std::to_string(ready) + " of " + std::to_string(opt.clients) +
				            " clients registered within the setup timeout");
		}
		res.setup_seconds = static_cast<double>(now_ns() - start) / 1e9;
		return true;
	}

	bool wait_for(double seconds)
	{
		uint64_t until = now_ns() + static_cast<uint64_t>(seconds * 1e9);
		while (now_ns() < until)
			if (!poll(kIdleWaitMs))
				return false;
		return true;
	}

	/* The member that the window of each sender is measured at: the first one that sends nothing. */
	const Conn &tracker() const
	{
		return conns[static_cast<size_t>(opt.senders)];
	}

	bool send_due(uint64_t t0, uint64_t total_due, int &next_sender)
	{
		uint64_t now = now_ns();
		double elapsed = static_cast<double>(now - t0) / 1e9;
		uint64_t due = std::min<uint64_t>(total_due, static_cast<uint64_t>(opt.rate * elapsed));
		while (res.sent < due) {
			int tried = 0;
			while (tried < opt.senders) {
				size_t s = static_cast<size_t>(next_sender);
				if (opt.window == 0 ||
				    sent_by[s] - tracker().next_seq[s] < static_cast<uint64_t>(opt.window))
					break;
				next_sender = (next_sender + 1) % opt.senders;
				tried++;
			}
			if (tried == opt.senders)
				return true;
			size_t s = static_cast<size_t>(next_sender);
			std::string line = "PRIVMSG " + opt.channel + " :" +
			                   message_body(static_cast<uint32_t>(s), sent_by[s], now_ns(), opt.pad);
			queue_line(conns[s], line);
			sent_by[s]++;
			res.sent++;
			next_sender = (next_sender + 1) % opt.senders;
		}
		return true;
	}

	uint64_t accounted() const
	{
		return res.delivered + gaps;
	}

	bool run_traffic()
	{
		sent_by.assign(static_cast<size_t>(opt.senders), 0);
		uint64_t total_due = static_cast<uint64_t>(std::llround(opt.rate * opt.duration));
		latency_us.reserve(std::min<uint64_t>(total_due * static_cast<uint64_t>(opt.clients - 1), 20000000));
		double cpu0 = opt.server_pid ? proc_cpu_seconds(opt.server_pid) : 0;
		uint64_t t0 = now_ns();
		uint64_t send_end = t0 + static_cast<uint64_t>(opt.duration * 1e9);
		int next_sender = 0;
		/* Open loop: until every scheduled message is out. With a window, the time limit stops it. */
		while (res.sent < total_due && (opt.window == 0 || now_ns() < send_end)) {
			if (!send_due(t0, total_due, next_sender) || !flush_dirty() || !poll(kTickMs))
				return false;
		}
		res.send_seconds = static_cast<double>(now_ns() - t0) / 1e9;
		uint64_t per_message = static_cast<uint64_t>(opt.clients - 1);
		uint64_t drain_end = now_ns() + static_cast<uint64_t>(opt.drain * 1e9);
		while (accounted() < res.sent * per_message && now_ns() < drain_end)
			if (!poll(kIdleWaitMs))
				return false;
		double cpu1 = opt.server_pid ? proc_cpu_seconds(opt.server_pid) : 0;

		res.expected = res.sent * per_message;
		res.lost = res.expected - std::min(res.expected, res.delivered);
		uint64_t end = std::max(last_delivery_ns, t0 + static_cast<uint64_t>(res.send_seconds * 1e9));
		res.delivery_seconds = static_cast<double>(end - t0) / 1e9;
		res.throughput =
		    res.delivery_seconds > 0 ? static_cast<double>(res.delivered) / res.delivery_seconds : 0;
		res.server_cpu_seconds = cpu1 - cpu0;
		res.cpu_per_million =
		    res.delivered ? res.server_cpu_seconds / static_cast<double>(res.delivered) * 1e6 : 0;
		if (res.lost && res.first_fault.empty())
			res.first_fault = std::to_string(res.lost) + " deliveries missing after the drain time";
		percentiles();
		return true;
	}

	void percentiles()
	{
		if (latency_us.empty())
			return;
		auto at = [&](double q) {
			size_t k = static_cast<size_t>(q * static_cast<double>(latency_us.size() - 1));
			std::nth_element(latency_us.begin(), latency_us.begin() + static_cast<long>(k),
			                 latency_us.end());
			return static_cast<double>(latency_us[k]);
		};
		res.p50_us = at(0.50);
		res.p99_us = at(0.99);
		res.max_us = static_cast<double>(*std::max_element(latency_us.begin(), latency_us.end()));
	}

	bool run()
	{
		ep = epoll_create1(EPOLL_CLOEXEC);
		if (ep < 0)
			return fail(std::string("epoll_create1: ") + strerror(errno));
		conns.resize(static_cast<size_t>(opt.clients));
		res.rss_before_kb = opt.server_pid ? proc_rss_kb(opt.server_pid) : 0;
		if (!set_up())
			return false;
		if (opt.idle && !wait_for(opt.hold))
			return false;
		res.rss_after_kb = opt.server_pid ? proc_rss_kb(opt.server_pid) : 0;
		res.rss_per_conn_bytes =
		    static_cast<double>(res.rss_after_kb - res.rss_before_kb) * 1024.0 / opt.clients;
		if (opt.idle)
			return true;
		return run_traffic();
	}

	~Engine()
	{
		for (Conn &c : conns)
			if (c.fd >= 0)
				close(c.fd);
		if (ep >= 0)
			close(ep);
	}
};

} // namespace

bool run_load(const Options &opt, Result &result, std::string &error)
{
	Engine engine(opt, result);
	bool ok = engine.run();
	error = engine.error;
	return ok && engine.error.empty();
}

} // namespace load
