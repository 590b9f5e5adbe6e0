// Client records: accepting, reading through the raw input hooks, timeouts, dead_socket and the exit of a client.
#include "quorvane/server.h"
#include "quorvane/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qrvn
{

static_assert(RAWPACKET_PIECE < WEBSOCKET_RUN_MAX && RAWPACKET_FIRST_PIECE <= WEBSOCKET_LINE_MAX,
              "a piece must leave the websocket module room for what it carries");
static void on_client_event(void *arg, uint32_t events);

IoResult socket_read(int fd, char *buf, size_t size, size_t &got, std::string &error)
{
	got = 0;
	for (;;) {
		ssize_t n = recv(fd, buf, size, 0);
		if (n > 0) {
			got = size_t(n);
			return IoResult::Done;
		}
		if (n == 0)
			return IoResult::Closed;
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return IoResult::WantRead;
		error = strerror(errno);
		return IoResult::Failed;
	}
}

IoResult socket_write(int fd, const char *buf, size_t size, size_t &sent, std::string &error)
{
	sent = 0;
	for (;;) {
		ssize_t n = send(fd, buf, size, MSG_NOSIGNAL);
		if (n >= 0) {
			sent = size_t(n);
			return IoResult::Done;
		}
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return IoResult::WantWrite;
		error = strerror(errno);
		return IoResult::Failed;
	}
}

bool client_tls(const ClientRec *c)
{
	return (c->listener && c->listener->settings.tls) || c->proxied_tls;
}

void client_mark_secure(ClientRec *c)
{
	c->client.user_modes |= UMODE_SECURE;
	hooks_run_all<HOOKTYPE_SECURE_CONNECT>(&c->client);
}

std::string client_display_host(const std::string &ip)
{
	/* A host starting with ':' would end the parameter list of every line that names it. */
	if (!ip.empty() && ip[0] == ':')
		return "0" + ip;
	return ip;
}

std::string client_address_text(const struct sockaddr_storage &addr)
{
	char buf[INET6_ADDRSTRLEN];
	if (addr.ss_family == AF_INET) {
		auto *a = reinterpret_cast<const struct sockaddr_in *>(&addr);
		inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
		return buf;
	}
	auto *a = reinterpret_cast<const struct sockaddr_in6 *>(&addr);
	if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
		inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
		return buf;
	}
	inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
	return buf;
}

/* The connection's life from the moment its client's address is known: at the accept, or after the PROXY header
 * of a trusted load balancer. */
static void client_begin(ClientRec *c)
{
	ListenerRec *l = c->listener;
	if (l->tls && c->fd >= 0) {
		c->ssl = SSL_new(l->tls);
		SSL_set_fd(c->ssl, c->fd);
		SSL_set_accept_state(c->ssl);
		c->tls_handshaking = true;
	}
	const std::string ip = c->client.ip;
	const std::string peer = c->local.peer_address;
	log_line(ULOG_INFO, "connect", "CLIENT_CONNECTING",
	         "connection from " + ip + " on port " + std::to_string(l->settings.port) +
	             (peer != ip ? " through " + peer : ""));
	if (c->fd < 0) {
		client_end(&c->client, "Out of resources", CLOSE_KIND_GONE);
		return;
	}
	if (!limits_admit(c))
		return;
	if (l->gateway)
		gateway_client_new(c);
	/* Nothing is sent before the client speaks: a browser sent here by webredir, or a WebSocket client
	 * before its handshake, must see its HTTP answer first. */
	if (iConf.dns_lookups_disabled) {
		if (c->relay)
			gateway_client_progress(c);
		return;
	}
	/* Pending from before the call: an answer from the hosts file arrives inside it and clears the flag. */
	c->client.flags |= CLIENT_FLAG_DNS_PENDING;
	if (struct hostent *he = quorvanedns_doclient(&c->client))
		client_dns_done(c, he);
}

static void set_address(ClientRec *c, const std::string &ip)
{
	free(c->client.ip);
	c->client.ip = our_strdup(ip.c_str());
	strlcpy(c->local.address_text, ip.c_str(), sizeof c->local.address_text);
}

static void proxy_refused(ClientRec *c, const std::string &why)
{
	log_line(ULOG_WARNING, "connect", "PROXY_HEADER_REFUSED",
	         "refused " + std::string(c->local.peer_address) + " on port " +
	             std::to_string(c->listener->settings.port) + ": " + why);
	client_end(&c->client, "Bad PROXY header", CLOSE_KIND_GONE);
}

static void proxy_input(ClientRec *c)
{
	ProxyHeader h = proxy_read(c->fd, c->proxy_header);
	if (h.status == ProxyStatus::Incomplete)
		return;
	if (h.status == ProxyStatus::Invalid) {
		proxy_refused(c, h.error);
		return;
	}
	c->proxy_pending = false;
	std::string().swap(c->proxy_header);
	if (!h.local)
		set_address(c, client_address_text(h.source));
	c->proxied_tls = h.ssl;
	/* What follows the header waits in the socket, and the loop reports it as the next event. */
	client_begin(c);
}

void client_accept(ListenerRec *l, int fd, const struct sockaddr_storage &addr)
{
	ClientRec *c = new ClientRec;
	c->client.local = &c->local;
	c->client.host = c;
	c->fd = fd;
	c->listener = l;
	c->cls = l->cls;
	c->local.listener = &l->l;
	c->local.connection_class = &l->cls->cc;
	std::string ip = client_address_text(addr);
	c->client.ip = our_strdup(ip.c_str());
	strlcpy(c->local.address_text, ip.c_str(), sizeof c->local.address_text);
	strlcpy(c->local.peer_address, ip.c_str(), sizeof c->local.peer_address);
	c->connected_at = c->last_active = now_s();
	l->users++;
	c->events = EPOLLIN;
	socket_nodelay(fd);
	if (!loop_add(fd, c->events, on_client_event, c)) {
		c->fd = -1;
		close(fd);
	}
	c->in_clients = g.clients.insert(g.clients.end(), c);
	lusers_recount(c);
	/* A trusted balancer's header comes first: nothing may use the address before it. */
	c->proxy_pending = c->fd >= 0 && proxy_trusted(l->settings.proxy_from, addr);
	if (!c->proxy_pending)
		client_begin(c);
}

void client_dns_done(ClientRec *c, struct hostent *he)
{
	do_quorvane_log(ULOG_DEBUG, "connect", "HOSTNAME_LOOKUP", &c->client, "reverse lookup: $name",
	                log_data_string("name", he && he->h_name ? he->h_name : "no name, the address is shown"),
	                nullptr);
	if (he && !c->local.host_lookup)
		c->local.host_lookup = he;
	else if (he)
		quorvane_free_hostent(he);
	c->client.flags &= ~CLIENT_FLAG_DNS_PENDING;
	if (c->relay)
		gateway_client_progress(c);
	else
		irc_lookup_done(c);
}

void client_update_events(ClientRec *c)
{
	if (c->fd < 0)
		return;
	/* A client past its end reads nothing; TLS may still need to read for a write to go on. */
	const bool ended = c->closing || c->exit_deferred;
	const bool reads = !c->input_paused && !c->hung_up;
	uint32_t want = ended ? (c->write_wants_read ? uint32_t(EPOLLIN) : 0) : (reads ? uint32_t(EPOLLIN) : 0);
	/* A socket whose peer is gone reports it for as long as it lasts: once is enough while its lines wait. */
	if (c->hung_up && !ended)
		want |= EPOLLET;
	if ((c->write_blocked && !c->write_wants_read) || (c->read_wants_write && !ended))
		want |= EPOLLOUT;
	if (want == c->events)
		return;
	c->events = want;
	loop_modify(c->fd, want);
}

static void handle_chunk(ClientRec *c, char *buf, int length)
{
	c->last_active = now_s();
	c->ping_sent = false;
	int len = length;
	int result = hooks_run_until_refused<HOOKTYPE_RAWPACKET_IN>(&c->client, buf, &len);
	limits_after_input(c);
	/* Counted after the hooks: a hook that looks for a connection's first bytes sees a zero count. */
	c->local.input_counter += uint64_t(length);
	if (c->relay && !is_dead(c))
		gateway_client_chunk(c, result == 1);
	if (result != 1 || is_dead(c))
		return;
	process_packet(&c->client, buf, len, 0);
}

/* The length of the next piece of a read for the raw input hooks, left bytes remaining at buf (at least one);
 * first: nothing of the connection has reached the hooks yet. See RAWPACKET_PIECE. */
static size_t input_piece(const char *buf, size_t left, bool first)
{
	if (!first)
		return std::min(left, size_t(RAWPACKET_PIECE));
	if (left <= RAWPACKET_FIRST_PIECE)
		return left;
	const void *lf = memchr(buf, '\n', RAWPACKET_FIRST_PIECE + 1);
	return lf ? size_t(static_cast<const char *>(lf) - buf) + 1 : RAWPACKET_FIRST_PIECE;
}

void client_input(ClientRec *c, char *buf, size_t got)
{
	if (!c->local.listener || c->local.listener->websocket_type == 0) {
		handle_chunk(c, buf, int(got));
		return;
	}
	for (size_t done = 0; done < got && !is_dead(c);) {
		const bool first = c->local.input_counter == 0;
		size_t piece = input_piece(buf + done, got - done, first);
		handle_chunk(c, buf + done, int(piece));
		done += piece;
	}
}

static void client_read(ClientRec *c)
{
	static char buf[READBUF_SIZE];
	/* Its peer has closed: what it sent waits in its receive queue for its holds. */
	if (c->hung_up)
		return;
	c->read_wants_write = false;
	for (int i = 0; i < READS_PER_EVENT && !is_dead(c); i++) {
		size_t got = 0;
		std::string error;
		IoResult r = c->ssl ? tls_read(c->ssl, buf, sizeof buf, got, error)
		                    : socket_read(c->fd, buf, sizeof buf, got, error);
		switch (r) {
		case IoResult::Done:
			client_input(c, buf, got);
			break;
		case IoResult::WantRead:
			return;
		case IoResult::WantWrite:
			c->read_wants_write = true;
			client_update_events(c);
			return;
		case IoResult::Closed:
			if (!irc_hang_up(c))
				client_end(&c->client, "Connection closed", CLOSE_KIND_GONE);
			return;
		case IoResult::Failed:
			client_end(&c->client, ("Read error: " + error).c_str(), CLOSE_KIND_GONE);
			return;
		}
		/* Paused by its input: the rest waits in the kernel (or in TLS), where it holds the sender back. */
		bool more = c->ssl ? SSL_pending(c->ssl) > 0 || got == sizeof buf : got == sizeof buf;
		if (!more || c->input_paused)
			return;
	}
}

static void tls_handshake(ClientRec *c)
{
	std::string error;
	IoResult r = tls_accept(c->ssl, error);
	if (r == IoResult::Done) {
		do_quorvane_log(ULOG_DEBUG, "connect", "TLS_ESTABLISHED", &c->client,
		                "TLS handshake done: $version $cipher",
		                log_data_string("version", SSL_get_version(c->ssl)),
		                log_data_string("cipher", SSL_get_cipher_name(c->ssl)), nullptr);
		c->tls_handshaking = false;
		c->read_wants_write = false;
		client_update_events(c);
		send_queued(&c->client);
		if (c->relay && !is_dead(c))
			gateway_client_progress(c);
		return;
	}
	if (r == IoResult::WantRead || r == IoResult::WantWrite) {
		c->read_wants_write = r == IoResult::WantWrite;
		client_update_events(c);
		return;
	}
	client_end(&c->client, ("SSL handshake failed: " + (error.empty() ? "connection closed" : error)).c_str(),
	           CLOSE_KIND_GONE);
}

static void on_client_event(void *arg, uint32_t events)
{
	ClientRec *c = static_cast<ClientRec *>(arg);
	if (c->closing) {
		closing_event(c);
		return;
	}
	if (is_dead(c)) {
		/* One whose exit waits behind its backlog writes what it has meanwhile. */
		if (c->exit_deferred && c->write_blocked)
			send_queued(&c->client);
		return;
	}
	if (c->proxy_pending) {
		proxy_input(c);
		return;
	}
	bool readable = events & (EPOLLIN | EPOLLHUP | EPOLLERR);
	bool writable = events & EPOLLOUT;
	if (c->tls_handshaking) {
		tls_handshake(c);
		if (c->tls_handshaking || is_dead(c))
			return;
		readable = true;
	}
	if (c->write_blocked && (writable || (c->write_wants_read && readable)))
		send_queued(&c->client);
	if (is_dead(c))
		return;
	/* A paused client's hang-up is still read: what it sent before is all there is, and the loop would report
	 * the hang-up again and again. */
	if (c->input_paused && !(events & (EPOLLHUP | EPOLLERR)))
		return;
	if (readable || (c->read_wants_write && writable))
		client_read(c);
}

void client_pause_input(ClientRec *c, bool paused)
{
	if (c->input_paused == paused || is_dead(c))
		return;
	c->input_paused = paused;
	client_update_events(c);
	/* Bytes TLS already decrypted raise no readiness event of their own. */
	if (!paused && c->ssl && SSL_pending(c->ssl) > 0)
		client_read(c);
}

std::string client_name(const ClientRec *c)
{
	return c->nick + "[" + (c->client.ip ? c->client.ip : "") + "]";
}

/* What the server knows of the client as one of its users goes: it leaves the lists, its counts and its
 * modules' data, and no command or lookup of it runs again. */
static void leave_server(ClientRec *c)
{
	quorvanedns_delreq_bycptr(&c->client);
	worker_forget(c);
	if (c->in_lag_list)
		g.lagged.erase(std::remove(g.lagged.begin(), g.lagged.end(), c), g.lagged.end());
	c->in_lag_list = false;
	forget_pending(c);
	slots_release(&c->client);
	limits_forget(c);
	lusers_forget(c);
	g.clients.erase(c->in_clients);
}

/* The connection goes: with a lingering close when its last bytes are out (linger), else at once. */
void client_free(ClientRec *c, bool linger)
{
	/* A TLS client whose descriptor the loop refused has its session but no descriptor any more. Its close_notify
	 * goes only behind a queue that went out whole. */
	tls_end(c->ssl, linger && !c->tls_handshaking);
	c->ssl = nullptr;
	if (c->fd >= 0) {
		loop_remove(c->fd);
		if (linger)
			close_after_peer(c->fd);
		else
			close(c->fd);
		c->fd = -1;
	}
	if (c->local.host_lookup)
		quorvane_free_hostent(c->local.host_lookup);
	fanout_forget(c);
	free(c->client.ip);
	dbuf_clear(&c->local.send_queue);
	if (c->listener)
		c->listener->users--;
	delete c;
}

void client_exit(ClientRec *c)
{
	if (fanout_defer_exit(c))
		return;
	/* A TLS handshake in progress can carry nothing, and the peer of a TLS listener whose TLS has not begun (its
	 * PROXY header was refused) reads only TLS records: a clear-text line would be garbage to it. */
	const bool before_tls = c->listener && c->listener->tls && !c->ssl;
	const bool writable = c->fd >= 0 && !c->tls_handshaking && !before_tls;
	if (writable)
		closing_queue_last_words(c);
	if (c->relay)
		gateway_client_gone(c, c->dead_reason);
	else
		irc_client_gone(c, c->dead_reason);
	log_line(ULOG_INFO, "connect", "CLIENT_DISCONNECTED", client_name(c) + " disconnected: " + c->dead_reason);
	leave_server(c);
	if (writable && closing_start(c))
		return;
	/* A peer that has closed leaves nothing to read: closed at once. */
	client_free(c, c->close_kind != CLOSE_KIND_GONE);
}

void clients_reap()
{
	if (g.dead.empty())
		return;
	/* An exit can end more clients (a write error in its fan-out): they join the back of the list. */
	size_t done = 0;
	do
		client_exit(g.dead[done++]);
	while (done < g.dead.size() && !loop_pass_full());
	g.dead.erase(g.dead.begin(), g.dead.begin() + long(done));
	/* The exits' lines, and the exits left, are the next pass's at once. */
	loop_work_left();
}

void clients_tick()
{
	time_t now = now_s();
	for (ClientRec *c : g.clients) {
		if (is_dead(c))
			continue;
		/* Held by the server, its input waits for others: it is not idle, and its registration may wait. */
		if (c->held & HOLD_FANOUT) {
			c->last_active = now;
			continue;
		}
		if (c->proxy_pending) {
			if (now - c->connected_at >= PROXY_HEADER_SECONDS)
				proxy_refused(c, "no PROXY header within " + std::to_string(PROXY_HEADER_SECONDS) +
				                     " seconds");
			continue;
		}
		if (c->registered) {
			irc_ping_tick(c);
			continue;
		}
		/* A relayed client's liveness is its upstream's to judge, with its own pings. */
		if (gateway_relaying(c)) {
			gateway_tick(c, now);
			continue;
		}
		if (now - c->connected_at >= g.settings.registration_timeout) {
			dead_socket(&c->client, "Registration timeout");
			continue;
		}
		if ((c->client.flags & CLIENT_FLAG_DNS_PENDING) && now >= c->dns_deadline) {
			do_quorvane_log(ULOG_DEBUG, "connect", "HOSTNAME_LOOKUP_TIMEOUT", &c->client,
			                "the reverse lookup took too long; registering without a name", nullptr);
			quorvanedns_delreq_bycptr(&c->client);
			client_dns_done(c, nullptr);
		}
	}
}

void clients_shutdown(const char *reason)
{
	for (ClientRec *c : g.clients)
		client_end(&c->client, reason, CLOSE_KIND_NORMAL);
	/* An exit behind its client's backlog comes with the backlog. */
	while (!g.dead.empty() || !fanout_idle()) {
		clients_reap();
		fanout_drain();
	}
	closing_wait_all();
}

/* The first end counts: a client killed again while it waits to be reaped keeps its reason and kind. */
int client_end(Client *client, const char *reason, int kind)
{
	ClientRec *c = client ? rec(client) : nullptr;
	if (!c || is_dead(c))
		return -1;
	client->flags |= CLIENT_FLAG_DEAD;
	lusers_recount(c);
	c->dead_reason = reason ? reason : "";
	c->close_kind = kind;
	g.dead.push_back(c);
	loop_work_left();
	return -1;
}

} // namespace qrvn

int dead_socket(Client *client, const char *reason)
{
	return qrvn::client_end(client, reason, CLOSE_KIND_POLICY);
}

int end_after_answer(Client *client, const char *reason)
{
	qrvn::ClientRec *c = client ? qrvn::rec(client) : nullptr;
	if (c && !qrvn::is_dead(c))
		c->answered = true;
	return qrvn::client_end(client, reason, CLOSE_KIND_POLICY);
}
