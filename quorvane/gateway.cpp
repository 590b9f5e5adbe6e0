// The gateway: a relayed client's upstream connection (lookup, connect, TLS), its WEBIRC line and the relay of lines.
#include "quorvane/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qrvn
{

namespace
{

/* Bytes a client may have waiting for its upstream: more than any burst of pasted lines. Past it the client's
 * reads stop until half of them went out, so a client sending faster than its upstream takes is held by TCP. */
constexpr size_t UPSTREAM_QUEUE_LIMIT = 64 * 1024;
/* One read of the upstream: many lines of a busy channel at once. */
constexpr size_t UPSTREAM_READ_SIZE = 16384;
/* Reads per readiness event, so that one busy upstream cannot hold up the others. */
constexpr int UPSTREAM_READS_PER_EVENT = 4;
/* The upstream's reads stop while its client's send queue is past half its limit, and start again below a
 * quarter: an upstream sending faster than its client reads waits in its own send queue, not in ours. */
constexpr unsigned int SENDQ_PAUSE_DIVISOR = 2;
constexpr unsigned int SENDQ_RESUME_DIVISOR = 4;
/* An emptied buffer keeps its room up to this size: a burst's room kept by every idle relay would cost tens of
 * kilobytes a connection. */
constexpr size_t KEPT_BUFFER_ROOM = 1024;

enum class Stage { Waiting, Confirming, Resolving, Connecting, Handshaking, Relaying };

} // namespace

struct Relay {
	ClientRec *client;
	std::shared_ptr<GatewayRec> gw; /* kept: a rehash does not move a relay */
	Stage stage = Stage::Waiting;
	bool input_open = false; /* the raw input hooks let its input through, or answered its WebSocket handshake */
	bool forwarded = false;  /* a trusted proxy gave the client's address (the module changed it) */
	bool secure = false;
	std::string hostname; /* the reverse name confirmed by a forward lookup, or empty */
	std::vector<size_t> order;
	size_t tried = 0; /* upstreams of order started */
	size_t index = 0; /* the upstream being tried or relayed to */
	std::vector<struct sockaddr_storage> addrs;
	size_t next_addr = 0;
	std::string upstream; /* host:port as configured, for the logs */
	std::string address;  /* the address being tried */
	DnsQuery *query = nullptr;
	int fd = -1;
	SSL *ssl = nullptr;
	bool established = false; /* the TLS handshake is done */
	uint32_t events = 0;
	bool handshake_wants_write = false;
	bool read_wants_write = false;
	bool write_blocked = false;
	bool write_wants_read = false;
	bool reading_paused = false;
	bool flush_waiting = false; /* in the list that gateways_flush writes out */
	std::string out;            /* bytes for the upstream; out_start of them already went */
	size_t out_start = 0;
	std::string in;      /* the upstream's bytes after its last complete line */
	TimerId timeout = 0; /* the connect-timeout of the current upstream */
	bool quit_sent = false;
	bool last_was_error = false; /* the last line from the upstream was its ERROR */
	std::string last_error;
};

namespace
{

/* Relays with bytes for their upstream from this pass: a client's frames each come as a line of their own, and
 * one write per pass instead of one per line saves a system call for each. */
std::vector<Relay *> flush_list;

void on_upstream_event(void *arg, uint32_t events);
void try_address(Relay *r);
void next_upstream(Relay *r);
void upstream_write(Relay *r);

const GatewaySettings &settings_of(const Relay *r)
{
	return r->gw->settings;
}

void release_room(std::string &buffer)
{
	if (buffer.empty() && buffer.capacity() > KEPT_BUFFER_ROOM)
		std::string().swap(buffer);
}

/* The command word of a line, after its tags and source. */
std::string_view command_of(std::string_view line)
{
	auto skip_word = [&line] {
		size_t sp = line.find(' ');
		line.remove_prefix(sp == std::string_view::npos ? line.size() : sp);
		line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
	};
	if (!line.empty() && line[0] == '@')
		skip_word();
	if (!line.empty() && line[0] == ':')
		skip_word();
	return line.substr(0, line.find(' '));
}

bool is_command(std::string_view line, std::string_view name)
{
	std::string_view cmd = command_of(line);
	return cmd.size() == name.size() && strncasecmp(cmd.data(), name.data(), name.size()) == 0;
}

/* The address and port of an IPv4 or IPv6 address text; false when the text is no address. */
bool parse_address(const std::string &text, int port, struct sockaddr_storage &a)
{
	a = {};
	auto *v4 = reinterpret_cast<struct sockaddr_in *>(&a);
	auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&a);
	if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
		a.ss_family = AF_INET;
		v4->sin_port = htons(uint16_t(port));
		return true;
	}
	if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
		a.ss_family = AF_INET6;
		v6->sin6_port = htons(uint16_t(port));
		return true;
	}
	return false;
}

/* The address in the form inet_ntop writes, IPv4-mapped as IPv4; the text itself when it is no address. */
std::string canonical_address(const std::string &ip)
{
	struct sockaddr_storage a;
	return parse_address(ip, 0, a) ? client_address_text(a) : ip;
}

/* host:port, an IPv6 address in brackets. */
std::string with_port(const std::string &host, int port)
{
	std::string p = std::to_string(port);
	return host.find(':') != std::string::npos ? "[" + host + "]:" + p : host + ":" + p;
}

std::string address_with_port(const struct sockaddr_storage &a)
{
	uint16_t port = a.ss_family == AF_INET ? reinterpret_cast<const struct sockaddr_in *>(&a)->sin_port
	                                       : reinterpret_cast<const struct sockaddr_in6 *>(&a)->sin6_port;
	return with_port(client_address_text(a), ntohs(port));
}

void log_failed(Relay *r, const std::string &why)
{
	do_quorvane_log(ULOG_WARNING, "gateway", "UPSTREAM_FAILED", &r->client->client,
	                "upstream $upstream ($address) of gateway $gateway failed: $reason",
	                log_data_string("upstream", r->upstream.c_str()),
	                log_data_string("address", r->address.empty() ? "no address yet" : r->address.c_str()),
	                log_data_string("gateway", settings_of(r).name.c_str()), log_data_string("reason", why.c_str()),
	                nullptr);
}

void log_ended(Relay *r, const char *side, const std::string &reason)
{
	do_quorvane_log(ULOG_INFO, "gateway", "RELAY_ENDED", r->client ? &r->client->client : nullptr,
	                "relay to upstream $upstream ($address) ended by the $side: $reason",
	                log_data_string("upstream", r->upstream.c_str()),
	                log_data_string("address", r->address.c_str()), log_data_string("side", side),
	                log_data_string("reason", reason.c_str()), nullptr);
}

void update_events(Relay *r)
{
	if (r->fd < 0)
		return;
	uint32_t want = 0;
	switch (r->stage) {
	case Stage::Connecting:
		want = EPOLLOUT;
		break;
	case Stage::Handshaking:
		want = r->handshake_wants_write ? EPOLLOUT : EPOLLIN;
		break;
	case Stage::Relaying:
		if (!r->reading_paused || (r->write_blocked && r->write_wants_read))
			want |= EPOLLIN;
		if (r->read_wants_write || (r->write_blocked && !r->write_wants_read))
			want |= EPOLLOUT;
		break;
	default:
		break;
	}
	if (want == r->events)
		return;
	r->events = want;
	loop_modify(r->fd, want);
}

/* Ends the current attempt: its lookup, socket and TLS session. */
void on_timeout(void *arg);

void arm_timeout(Relay *r)
{
	loop_timer_cancel(r->timeout);
	r->timeout = loop_timer_add(now_ms() + int64_t(settings_of(r).connect_timeout) * 1000, on_timeout, r);
}

void close_attempt(Relay *r)
{
	dns_cancel(&r->query);
	if (r->fd < 0)
		return;
	loop_remove(r->fd);
	tls_end(r->ssl, r->established);
	close(r->fd);
	r->fd = -1;
	r->ssl = nullptr;
	r->established = false;
	r->events = 0;
	r->handshake_wants_write = r->read_wants_write = r->write_blocked = r->write_wants_read = false;
}

void attempt_failed(Relay *r, const std::string &why)
{
	log_failed(r, why);
	close_attempt(r);
	try_address(r);
}

void relay_start(Relay *r)
{
	ClientRec *c = r->client;
	GatewayRec &gw = *r->gw;
	r->stage = Stage::Relaying;
	loop_timer_cancel(r->timeout);
	r->timeout = 0;
	gw.last_used = r->index;
	do_quorvane_log(ULOG_INFO, "gateway", "UPSTREAM_CONNECTED", &c->client,
	                "relayed through gateway $gateway to upstream $upstream ($address)",
	                log_data_string("gateway", gw.settings.name.c_str()),
	                log_data_string("upstream", r->upstream.c_str()),
	                log_data_string("address", r->address.c_str()), nullptr);
	if (!gw.settings.webirc_password.empty())
		r->out = webirc_line(gw.settings, r->hostname, c->client.ip ? c->client.ip : "", r->secure) + "\r\n";
	/* The lines the client sent while it waited follow the WEBIRC line. */
	gateway_client_input(c);
	upstream_write(r);
}

void handshake_step(Relay *r)
{
	std::string error;
	IoResult res = tls_connect(r->ssl, error);
	if (res == IoResult::Done) {
		r->established = true;
		relay_start(r);
		return;
	}
	if (res == IoResult::WantRead || res == IoResult::WantWrite) {
		r->handshake_wants_write = res == IoResult::WantWrite;
		update_events(r);
		return;
	}
	attempt_failed(r, "TLS handshake: " + (error.empty() ? std::string("connection closed") : error));
}

void connected(Relay *r)
{
	const UpstreamSettings &up = settings_of(r).upstreams[r->index];
	if (!up.tls) {
		relay_start(r);
		return;
	}
	if (r->gw->tls)
		r->ssl = tls_client_session(r->gw->tls, r->fd, up.host, settings_of(r).verify_certificate);
	if (!r->ssl) {
		attempt_failed(r, "no TLS session could be made");
		return;
	}
	r->stage = Stage::Handshaking;
	handshake_step(r);
}

void connect_finished(Relay *r)
{
	int err = 0;
	socklen_t len = sizeof err;
	if (getsockopt(r->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
		err = errno;
	if (err) {
		attempt_failed(r, strerror(err));
		return;
	}
	connected(r);
}

/* Starts a connect to the address; false with why when it failed at once. */
bool open_socket(Relay *r, const struct sockaddr_storage &a, std::string &why)
{
	int fd = socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		why = strerror(errno);
		return false;
	}
	socket_nodelay(fd);
	socklen_t len = a.ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
	int rc = connect(fd, reinterpret_cast<const struct sockaddr *>(&a), len);
	if (rc < 0 && errno != EINPROGRESS) {
		why = strerror(errno);
		close(fd);
		return false;
	}
	if (!loop_add(fd, EPOLLOUT, on_upstream_event, r)) {
		why = "the event loop refused the descriptor";
		close(fd);
		return false;
	}
	r->fd = fd;
	r->events = EPOLLOUT;
	r->stage = Stage::Connecting;
	return true;
}

void try_address(Relay *r)
{
	if (r->next_addr >= r->addrs.size()) {
		next_upstream(r);
		return;
	}
	const struct sockaddr_storage a = r->addrs[r->next_addr++];
	r->address = address_with_port(a);
	arm_timeout(r);
	std::string why;
	if (!open_socket(r, a, why))
		attempt_failed(r, why);
}

void on_resolved(void *arg, const std::vector<struct sockaddr_storage> &found, const std::string &why)
{
	Relay *r = static_cast<Relay *>(arg);
	r->addrs = found;
	r->next_addr = 0;
	if (found.empty()) {
		log_failed(r, "cannot look up the name: " + why);
		next_upstream(r);
		return;
	}
	try_address(r);
}

void next_upstream(Relay *r)
{
	ClientRec *c = r->client;
	if (r->tried >= r->order.size()) {
		loop_timer_cancel(r->timeout);
		r->timeout = 0;
		client_end(&c->client, "Upstream server unreachable", CLOSE_KIND_POLICY);
		return;
	}
	r->index = r->order[r->tried++];
	const UpstreamSettings &up = settings_of(r).upstreams[r->index];
	r->upstream = with_port(up.host, up.port);
	r->address.clear();
	r->addrs.clear();
	r->next_addr = 0;
	r->stage = Stage::Resolving;
	arm_timeout(r);
	/* c-ares sends even an address to the name servers as a name: its client would wait for their answer, or
	 * for their timeout when they drop some of a burst. */
	if (struct sockaddr_storage a; parse_address(up.host, up.port, a)) {
		on_resolved(r, {a}, "");
		return;
	}
	dns_addresses(up.host, up.port, AF_UNSPEC, on_resolved, r, &r->query);
}

void start_connecting(Relay *r)
{
	GatewayRec &gw = *r->gw;
	r->order = upstream_order(gw.settings.balance, gw.settings.upstreams.size(), gw.last_used);
	/* The next client starts after this one's first choice even before this one is connected. */
	if (!r->order.empty())
		gw.last_used = r->order[0];
	r->tried = 0;
	next_upstream(r);
}

void on_confirmed(void *arg, const std::vector<struct sockaddr_storage> &found, const std::string &)
{
	Relay *r = static_cast<Relay *>(arg);
	ClientRec *c = r->client;
	struct hostent *he = c->local.host_lookup;
	if (he && he->h_name && c->client.ip)
		r->hostname = confirmed_name(he->h_name, c->client.ip, found);
	start_connecting(r);
}

/* Whether the client's connection counts as secure: a TLS listener's, or a forwarded one's. The websocket module's
 * secure-connect hook takes the mark from a forwarded client whose proxy did not report https, and leaves it to
 * one whose proxy did, whatever the listener between the proxy and us. */
bool connection_secure(ClientRec *c)
{
	bool tls = c->listener && c->listener->settings.tls;
	if (!tls && !c->relay->forwarded)
		return false;
	client_mark_secure(c);
	return c->client.user_modes & UMODE_SECURE;
}

int on_ip_change(Client *client, const char *)
{
	ClientRec *c = client && client->host ? rec(client) : nullptr;
	if (c && c->relay)
		c->relay->forwarded = true;
	return 0;
}

bool flush_out(Relay *r, std::string &error)
{
	r->write_wants_read = false;
	while (r->out_start < r->out.size()) {
		const char *data = r->out.data() + r->out_start;
		size_t n = r->out.size() - r->out_start;
		size_t sent = 0;
		IoResult res =
		    r->ssl ? tls_write(r->ssl, data, n, sent, error) : socket_write(r->fd, data, n, sent, error);
		if (res == IoResult::Done) {
			r->out_start += sent;
			continue;
		}
		if (res == IoResult::WantWrite || res == IoResult::WantRead) {
			r->write_blocked = true;
			r->write_wants_read = res == IoResult::WantRead;
			return true;
		}
		if (error.empty())
			error = "connection closed";
		return false;
	}
	r->out.clear();
	release_room(r->out);
	r->out_start = 0;
	r->write_blocked = false;
	return true;
}

size_t out_pending(const Relay *r)
{
	return r->out.size() - r->out_start;
}

void upstream_closed(Relay *r, const std::string &why)
{
	ClientRec *c = r->client;
	if (!r->in.empty() && !is_dead(c)) {
		r->last_was_error = is_command(r->in, "ERROR");
		send_relayed_line(c, r->in);
		r->in.clear();
	}
	const std::string reason = r->last_was_error ? r->last_error : why;
	log_ended(r, "upstream", reason);
	close_attempt(r);
	/* The upstream's ERROR line is the client's last line; without one, the exit says why. */
	c->told_why = r->last_was_error;
	client_end(&c->client, r->last_was_error ? reason.c_str() : ("Upstream " + why).c_str(), CLOSE_KIND_NORMAL);
}

void upstream_write(Relay *r)
{
	std::string error;
	if (!flush_out(r, error)) {
		upstream_closed(r, "write error: " + error);
		return;
	}
	/* Compacted once the sent part is the larger, so that each byte moves at most once on average. */
	if (r->out_start > r->out.size() / 2 && !r->write_blocked) {
		r->out.erase(0, r->out_start);
		r->out_start = 0;
	}
	ClientRec *c = r->client;
	if (c->input_paused && out_pending(r) <= UPSTREAM_QUEUE_LIMIT / 2)
		client_pause_input(c, false);
	update_events(r);
}

void note_error_line(Relay *r, std::string_view line)
{
	r->last_was_error = is_command(line, "ERROR");
	if (!r->last_was_error)
		return;
	size_t colon = line.find(" :");
	r->last_error = std::string(colon == std::string_view::npos ? line : line.substr(colon + 2));
}

/* Sends the complete lines of text to the client; the bytes they took. */
size_t send_lines(Relay *r, std::string_view text)
{
	ClientRec *c = r->client;
	size_t start = 0;
	std::string_view line;
	while (!is_dead(c) && irc_next_line(text, start, line)) {
		if (line.empty())
			continue;
		note_error_line(r, line);
		send_relayed_line(c, line);
	}
	return start;
}

/* The lines of one read. They are taken from the read in place; only a line still unfinished at its end is
 * kept, to be completed by the next read. */
void deliver_lines(Relay *r, std::string_view data)
{
	ClientRec *c = r->client;
	if (!r->in.empty()) {
		size_t take = 0;
		std::string_view first;
		if (!irc_next_line(data, take, first))
			take = data.size();
		r->in.append(data.substr(0, take));
		data.remove_prefix(take);
		r->in.erase(0, send_lines(r, r->in));
	}
	if (r->in.empty())
		r->in.assign(data.substr(send_lines(r, data)));
	/* Without a line end in sight, an endless line must not grow without bound. */
	if (r->in.size() > IRC_INPUT_MAX)
		r->in.resize(IRC_INPUT_MAX);
	release_room(r->in);
	if (c->local.send_queue.length > sendq_limit(c) / SENDQ_PAUSE_DIVISOR)
		r->reading_paused = true;
}

void upstream_read(Relay *r)
{
	static char buf[UPSTREAM_READ_SIZE];
	ClientRec *c = r->client;
	r->read_wants_write = false;
	for (int i = 0; i < UPSTREAM_READS_PER_EVENT && !is_dead(c); i++) {
		size_t got = 0;
		std::string error;
		IoResult res = r->ssl ? tls_read(r->ssl, buf, sizeof buf, got, error)
		                      : socket_read(r->fd, buf, sizeof buf, got, error);
		if (res == IoResult::Closed) {
			upstream_closed(r, "closed the connection");
			return;
		}
		if (res == IoResult::Failed) {
			upstream_closed(r, "read error: " + error);
			return;
		}
		if (res == IoResult::WantWrite)
			r->read_wants_write = true;
		if (res != IoResult::Done)
			break;
		deliver_lines(r, std::string_view(buf, got));
		bool more = got == sizeof buf || (r->ssl && SSL_pending(r->ssl) > 0);
		if (r->reading_paused || !more)
			break;
	}
	update_events(r);
}

void on_timeout(void *arg)
{
	Relay *r = static_cast<Relay *>(arg);
	r->timeout = 0;
	if (is_dead(r->client))
		return;
	attempt_failed(r, "no answer within " + std::to_string(settings_of(r).connect_timeout) + " s");
}

void on_upstream_event(void *arg, uint32_t events)
{
	Relay *r = static_cast<Relay *>(arg);
	ClientRec *c = r->client;
	if (is_dead(c) || r->fd < 0)
		return;
	if (r->stage == Stage::Connecting) {
		connect_finished(r);
		return;
	}
	if (r->stage == Stage::Handshaking) {
		handshake_step(r);
		return;
	}
	bool hangup = events & (EPOLLHUP | EPOLLERR);
	bool readable = (events & EPOLLIN) || hangup;
	bool writable = events & EPOLLOUT;
	if (r->write_blocked && (writable || (r->write_wants_read && readable)))
		upstream_write(r);
	if (is_dead(c) || r->fd < 0)
		return;
	/* A paused upstream's hang-up is still read: the loop would report it again and again. */
	if ((readable && (!r->reading_paused || hangup)) || (r->read_wants_write && writable))
		upstream_read(r);
}

} // namespace

std::string confirmed_name(const std::string &name, const std::string &ip,
                           const std::vector<struct sockaddr_storage> &found)
{
	std::string want = canonical_address(ip);
	for (const struct sockaddr_storage &a : found)
		if (client_address_text(a) == want)
			return name;
	return "";
}

void gateway_init()
{
	HookAddMain(nullptr, HOOKTYPE_IP_CHANGE, 0, hook_function(on_ip_change), nullptr, nullptr, nullptr);
}

std::string webirc_address(const std::string &ip)
{
	return client_display_host(canonical_address(ip));
}

std::string webirc_line(const GatewaySettings &gw, const std::string &hostname, const std::string &ip, bool secure)
{
	std::string address = webirc_address(ip);
	return "WEBIRC " + gw.webirc_password + " " + gw.webirc_gateway + " " +
	       (hostname.empty() ? address : hostname) + " " + address + (secure ? " secure" : "");
}

std::vector<size_t> upstream_order(int balance, size_t count, size_t last_used)
{
	std::vector<size_t> order;
	size_t first = balance == BALANCE_ROUND_ROBIN && count ? (last_used + 1) % count : 0;
	for (size_t i = 0; i < count; i++)
		order.push_back((first + i) % count);
	return order;
}

std::shared_ptr<GatewayRec> gateway_named(const std::string &name)
{
	for (const auto &gw : g.gateways)
		if (gw->settings.name == name)
			return gw;
	return nullptr;
}

void gateways_apply(const std::vector<GatewaySettings> &settings)
{
	std::vector<std::shared_ptr<GatewayRec>> fresh;
	for (const GatewaySettings &s : settings) {
		auto rec = std::make_shared<GatewayRec>();
		rec->settings = s;
		size_t n = s.upstreams.size();
		/* The first round-robin relay starts at the first upstream; a rehash goes on where the last one was. */
		rec->last_used = n ? n - 1 : 0;
		if (auto old = gateway_named(s.name); old && old->last_used < n)
			rec->last_used = old->last_used;
		bool tls = false;
		for (const UpstreamSettings &up : s.upstreams)
			tls |= up.tls;
		std::string error;
		if (tls && !(rec->tls = tls_client_context(s.verify_certificate, error)))
			log_line(ULOG_ERROR, "gateway", "GATEWAY_TLS_FAILED",
			         "gateway " + s.name + ": no TLS for its upstreams: " + error);
		fresh.push_back(rec);
	}
	g.gateways.swap(fresh);
}

void gateway_client_new(ClientRec *c)
{
	Relay *r = new Relay;
	r->client = c;
	r->gw = c->listener->gateway;
	/* A WebSocket listener's connection is ready for its upstream once the module answered its handshake, or let
	 * its plain IRC through. */
	r->input_open = !c->local.listener || c->local.listener->websocket_type == 0;
	c->relay = r;
}

void gateway_client_progress(ClientRec *c)
{
	Relay *r = c->relay;
	if (!r || r->stage != Stage::Waiting || is_dead(c))
		return;
	if (!r->input_open || c->tls_handshaking || (c->client.flags & CLIENT_FLAG_DNS_PENDING))
		return;
	/* A relayed client registers upstream: the check of the address its proxy named comes before the relay. */
	if (!limits_registering(c))
		return;
	r->secure = connection_secure(c);
	struct hostent *he = c->local.host_lookup;
	if (!he || !he->h_name || !*he->h_name) {
		start_connecting(r);
		return;
	}
	/* A reverse name counts only when it leads back to the address. */
	r->stage = Stage::Confirming;
	int family = strchr(c->client.ip ? c->client.ip : "", ':') ? AF_INET6 : AF_INET;
	dns_addresses(he->h_name, 0, family, on_confirmed, r, &r->query);
}

void gateway_client_chunk(ClientRec *c, bool passed)
{
	Relay *r = c->relay;
	if (r->input_open)
		return;
	/* The module writes its handshake answer straight onto the send queue. */
	if (!passed && !c->local.send_queue.length && !c->output_counter)
		return;
	r->input_open = true;
	gateway_client_progress(c);
}

void gateway_client_input(ClientRec *c)
{
	Relay *r = c->relay;
	if (r->stage != Stage::Relaying || r->fd < 0)
		return;
	size_t start = 0;
	std::string_view line;
	while (irc_next_line(c->recvq, start, line)) {
		if (line.empty())
			continue;
		if (is_command(line, "QUIT"))
			r->quit_sent = true;
		r->out.append(line);
		r->out.append("\r\n");
	}
	c->recvq.erase(0, start);
	if (c->recvq.size() > IRC_INPUT_MAX)
		c->recvq.resize(IRC_INPUT_MAX);
	release_room(c->recvq);
	if (out_pending(r) > UPSTREAM_QUEUE_LIMIT)
		client_pause_input(c, true);
	if (!r->flush_waiting && !r->write_blocked) {
		r->flush_waiting = true;
		flush_list.push_back(r);
	}
}

void gateways_flush()
{
	std::vector<Relay *> now;
	now.swap(flush_list);
	for (Relay *r : now) {
		r->flush_waiting = false;
		if (r->fd >= 0 && !is_dead(r->client))
			upstream_write(r);
	}
}

void gateway_client_drained(ClientRec *c)
{
	Relay *r = c->relay;
	if (!r->reading_paused || is_dead(c) || r->fd < 0)
		return;
	if (c->local.send_queue.length > sendq_limit(c) / SENDQ_RESUME_DIVISOR)
		return;
	r->reading_paused = false;
	update_events(r);
	/* Bytes TLS already decrypted raise no readiness event of their own. */
	if (r->ssl && SSL_pending(r->ssl) > 0)
		upstream_read(r);
}

void gateway_client_gone(ClientRec *c, const std::string &reason)
{
	Relay *r = c->relay;
	c->relay = nullptr;
	if (r->flush_waiting)
		std::erase(flush_list, r);
	if (r->stage == Stage::Relaying && r->fd >= 0) {
		if (!r->quit_sent)
			r->out += "QUIT :" + reason + "\r\n";
		std::string error;
		flush_out(r, error);
		log_ended(r, g.shutting_down ? "server" : "client", reason);
		/* The upstream's lines still on their way must not turn the close into a reset that loses the QUIT. */
		loop_remove(r->fd);
		tls_end(r->ssl, r->established);
		r->ssl = nullptr;
		close_after_peer(r->fd);
		r->fd = -1;
	}
	close_attempt(r);
	loop_timer_cancel(r->timeout);
	delete r;
}

bool gateway_relaying(const ClientRec *c)
{
	return c->relay && c->relay->stage == Stage::Relaying;
}

} // namespace qrvn
