// DNS with c-ares, driven by the event loop: reverse lookups per client with a small cache, address lookups of
// names to connect to, cancelling.
#include "quorvane/server.h"

#include <ares.h>
#include <arpa/inet.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace qrvn
{

namespace
{

/* How long a found name is reused for the same address. */
constexpr time_t CACHE_SECONDS = 600;
/* The most cached names; the oldest go first. */
constexpr size_t CACHE_MAX = 4096;
/* A lookup gives up well before registration stops waiting for it. */
constexpr int RESOLVER_TIMEOUT_MS = 1500;
constexpr int RESOLVER_TRIES = 2;
/* How long registration waits for a lookup, from the accept or from a new address. */
constexpr time_t WAIT_SECONDS = 5;

struct Request {
	ClientRec *client; /* null once cancelled: the answer is dropped */
	std::string ip;
};

struct Cached {
	std::string name;
	time_t expires;
};

ares_channel channel;
bool ready = false;
std::set<int> watched;
std::vector<Request *> outstanding;
std::map<std::string, Cached> cache;

void on_socket_event(void *, uint32_t);

void on_socket_state(void *, ares_socket_t fd, int readable, int writable)
{
	uint32_t events = (readable ? uint32_t(EPOLLIN) : 0u) | (writable ? uint32_t(EPOLLOUT) : 0u);
	if (!events) {
		if (watched.erase(fd))
			loop_remove(fd);
		return;
	}
	if (watched.count(fd)) {
		loop_modify(fd, events);
		return;
	}
	if (loop_add(fd, events, on_socket_event, reinterpret_cast<void *>(intptr_t(fd))))
		watched.insert(fd);
}

void on_socket_event(void *arg, uint32_t events)
{
	ares_socket_t fd = ares_socket_t(reinterpret_cast<intptr_t>(arg));
	ares_socket_t none = ARES_SOCKET_BAD;
	ares_process_fd(channel, (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ? fd : none,
	                (events & EPOLLOUT) ? fd : none);
}

bool valid_hostname(const char *name)
{
	size_t n = strlen(name);
	if (n == 0 || n > HOSTLEN || name[0] == '.' || name[0] == '-')
		return false;
	for (const char *p = name; *p; p++) {
		char ch = *p;
		bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
		          ch == '.' || ch == '-';
		if (!ok)
			return false;
	}
	return true;
}

struct hostent *make_hostent(const std::string &name, const std::string &ip)
{
	auto *he = static_cast<struct hostent *>(safe_alloc(sizeof(struct hostent)));
	he->h_name = our_strdup(name.c_str());
	he->h_aliases = static_cast<char **>(safe_alloc(sizeof(char *)));
	bool v6 = ip.find(':') != std::string::npos;
	he->h_addrtype = v6 ? AF_INET6 : AF_INET;
	he->h_length = v6 ? 16 : 4;
	he->h_addr_list = static_cast<char **>(safe_alloc(2 * sizeof(char *)));
	he->h_addr_list[0] = static_cast<char *>(safe_alloc(16));
	inet_pton(he->h_addrtype, ip.c_str(), he->h_addr_list[0]);
	return he;
}

void remember(const std::string &ip, const std::string &name)
{
	if (cache.size() >= CACHE_MAX) {
		auto oldest = std::min_element(cache.begin(), cache.end(), [](const auto &a, const auto &b) {
			return a.second.expires < b.second.expires;
		});
		cache.erase(oldest);
	}
	cache[ip] = {name, now_s() + CACHE_SECONDS};
}

void on_answer(void *arg, int status, int, struct hostent *he)
{
	Request *r = static_cast<Request *>(arg);
	outstanding.erase(std::remove(outstanding.begin(), outstanding.end(), r), outstanding.end());
	bool found = status == ARES_SUCCESS && he && he->h_name && valid_hostname(he->h_name);
	if (found)
		remember(r->ip, he->h_name);
	ClientRec *c = r->client;
	/* The client may have changed its address since it asked; only an answer for the current one counts. */
	if (c && !is_dead(c) && c->client.ip && r->ip == c->client.ip)
		client_dns_done(c, found ? make_hostent(he->h_name, r->ip) : nullptr);
	delete r;
}

} // namespace

struct DnsQuery {
	AddressesFunc done;
	void *arg;
	DnsQuery **handle; /* null once cancelled: the answer is dropped */
};

namespace
{

void on_addresses(void *arg, int status, int, struct ares_addrinfo *result)
{
	DnsQuery *q = static_cast<DnsQuery *>(arg);
	std::vector<struct sockaddr_storage> found;
	if (status == ARES_SUCCESS && result)
		for (struct ares_addrinfo_node *n = result->nodes; n; n = n->ai_next) {
			struct sockaddr_storage a {
			};
			if (n->ai_addrlen > sizeof a)
				continue;
			memcpy(&a, n->ai_addr, n->ai_addrlen);
			found.push_back(a);
		}
	ares_freeaddrinfo(result);
	if (q->handle) {
		*q->handle = nullptr;
		std::string why = status == ARES_SUCCESS ? (found.empty() ? "no address" : "") : ares_strerror(status);
		q->done(q->arg, found, why);
	}
	delete q;
}

} // namespace

void dns_addresses(const std::string &host, int port, int family, AddressesFunc done, void *arg, DnsQuery **handle)
{
	*handle = nullptr;
	if (!ready) {
		done(arg, {}, "the resolver is not running");
		return;
	}
	DnsQuery *q = new DnsQuery{done, arg, handle};
	*handle = q;
	struct ares_addrinfo_hints hints {
	};
	hints.ai_family = family;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = ARES_AI_NUMERICSERV;
	/* c-ares refuses the service "0": without a port no service is named. */
	std::string service = std::to_string(port);
	/* The answer can come at once (an address, or a name from the hosts file): on_addresses clears the handle. */
	ares_getaddrinfo(channel, host.c_str(), port ? service.c_str() : nullptr, &hints, on_addresses, q);
}

void dns_cancel(DnsQuery **handle)
{
	if (*handle)
		(*handle)->handle = nullptr;
	*handle = nullptr;
}

bool dns_init()
{
	if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
		log_line(ULOG_ERROR, "dns", "DNS_INIT_FAILED", "c-ares cannot be initialised");
		return false;
	}
	struct ares_options opts {
	};
	opts.sock_state_cb = on_socket_state;
	opts.timeout = RESOLVER_TIMEOUT_MS;
	opts.tries = RESOLVER_TRIES;
	int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
	int r = ares_init_options(&channel, &opts, mask);
	if (r != ARES_SUCCESS) {
		log_line(ULOG_ERROR, "dns", "DNS_INIT_FAILED", std::string("c-ares: ") + ares_strerror(r));
		ares_library_cleanup();
		return false;
	}
	ready = true;
	return true;
}

void dns_close()
{
	if (!ready)
		return;
	ares_destroy(channel);
	ares_library_cleanup();
	ready = false;
	for (int fd : watched)
		loop_remove(fd);
	watched.clear();
	cache.clear();
}

void dns_tick()
{
	if (ready) {
		ares_socket_t none = ARES_SOCKET_BAD;
		ares_process_fd(channel, none, none);
	}
}

} // namespace qrvn

struct hostent *quorvanedns_doclient(Client *client)
{
	if (!client || !client->ip || !client->host)
		return nullptr;
	qrvn::ClientRec *c = qrvn::rec(client);
	std::string ip = client->ip;
	auto it = qrvn::cache.find(ip);
	if (it != qrvn::cache.end() && it->second.expires > qrvn::now_s())
		return qrvn::make_hostent(it->second.name, ip);
	c->dns_deadline = qrvn::now_s() + qrvn::WAIT_SECONDS;
	if (!qrvn::ready)
		return nullptr;
	unsigned char addr[16];
	int family = ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
	if (inet_pton(family, ip.c_str(), addr) != 1)
		return nullptr;
	auto *r = new qrvn::Request{c, ip};
	qrvn::outstanding.push_back(r);
	/* The answer can come at once (from /etc/hosts): the caller then finds host_lookup filled. */
	ares_gethostbyaddr(qrvn::channel, addr, family == AF_INET6 ? 16 : 4, family, qrvn::on_answer, r);
	return nullptr;
}

void quorvanedns_delreq_bycptr(Client *client)
{
	for (qrvn::Request *r : qrvn::outstanding)
		if (r->client && &r->client->client == client)
			r->client = nullptr;
}

void quorvane_free_hostent(struct hostent *he)
{
	if (!he)
		return;
	free(he->h_name);
	if (he->h_aliases)
		for (char **a = he->h_aliases; *a; a++)
			free(*a);
	free(he->h_aliases);
	if (he->h_addr_list)
		for (char **a = he->h_addr_list; *a; a++)
			free(*a);
	free(he->h_addr_list);
	free(he);
}
