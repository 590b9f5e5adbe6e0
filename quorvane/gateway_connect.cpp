// The gateway's upstream connection: lookup, connect, TLS handshake, failover and the introduction with WEBIRC.
#include "quorvane/gateway.h"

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

void on_upstream_event(void *arg, uint32_t events);
void try_address(Relay *r);
void next_upstream(Relay *r);

const GatewaySettings &settings_of(const Relay *r)
{
	return r->gw->settings;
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

void on_timeout(void *arg);

void arm_timeout(Relay *r)
{
	loop_timer_cancel(r->timeout);
	r->timeout = loop_timer_add(now_ms() + int64_t(settings_of(r).connect_timeout) * 1000, on_timeout, r);
}

} // namespace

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

namespace
{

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
	/* WEBIRC is the first line: a server may take it only before anything else, a PASS included, and would then
	 * show the client with the gateway's address. The server password follows it. */
	if (!gw.settings.webirc_password.empty())
		r->out = webirc_line(gw.settings, r->hostname, c->client.ip ? c->client.ip : "", r->secure) + "\r\n";
	const std::string &password = gw.settings.upstreams[r->index].password;
	if (!password.empty())
		r->out += "PASS " + password + "\r\n";
	/* The lines the client sent while it waited follow the introduction; its NICK among them names it in the log.
	 */
	gateway_client_input(c);
	do_quorvane_log(ULOG_INFO, "gateway", "UPSTREAM_CONNECTED", &c->client,
	                "relayed through gateway $gateway to upstream $upstream ($address)",
	                log_data_string("gateway", gw.settings.name.c_str()),
	                log_data_string("upstream", r->upstream.c_str()),
	                log_data_string("address", r->address.c_str()), nullptr);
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

socklen_t address_length(const struct sockaddr_storage &a)
{
	return a.ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
}

/* Gives the socket the upstream's local address, if it has one; false with why when it cannot have it. */
bool bind_local(Relay *r, int fd, int family, std::string &why)
{
	const std::string &bind_to = settings_of(r).upstreams[r->index].bind;
	if (bind_to.empty())
		return true;
	struct sockaddr_storage local;
	if (!parse_address(bind_to, 0, local) || local.ss_family != family) {
		why = "the bind address " + bind_to + " is not of the family of the upstream's address";
		return false;
	}
	/* The port is then chosen at the connect, for its destination: without this each bound socket would hold a
	 * port of its own, and the relays would run out of ports at some 28,000. */
	int one = 1;
	setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
	if (bind(fd, reinterpret_cast<const struct sockaddr *>(&local), address_length(local)) < 0) {
		why = "cannot bind to " + bind_to + ": " + strerror(errno);
		return false;
	}
	return true;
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
	if (!bind_local(r, fd, a.ss_family, why)) {
		close(fd);
		return false;
	}
	socklen_t len = address_length(a);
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
	bool tls = client_tls(c);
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
	if (is_dead(r->client) || r->fd < 0)
		return;
	if (r->stage == Stage::Connecting) {
		connect_finished(r);
		return;
	}
	if (r->stage == Stage::Handshaking) {
		handshake_step(r);
		return;
	}
	relay_event(r, events);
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
	lusers_recount(c);
}

void gateway_client_progress(ClientRec *c)
{
	Relay *r = c->relay;
	if (!r || r->stage != Stage::Waiting || !r->spoke || is_dead(c))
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

} // namespace qrvn
