// Connection limits: clients per address (an IPv6 address by its /64) and per class, counted from the accept to
// the exit, moved with the address a trusted proxy reports and checked as soon as that address is known.
#include "quorvane/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <map>

namespace qrvn
{

namespace
{

/* Clients by the key of their address; a key without clients is erased. */
std::map<std::string, int> per_address;

/* IPv6 hands a site its own /64 at the least: one holder gets its whole /64 counted as one address. */
constexpr int IPV6_SITE_BYTES = 8;

std::string address_key(const char *ip)
{
	unsigned char a[16] = {};
	if (!ip || inet_pton(AF_INET6, ip, a) != 1)
		return ip ? ip : "";
	struct in6_addr mapped;
	memcpy(&mapped, a, sizeof a);
	if (IN6_IS_ADDR_V4MAPPED(&mapped)) {
		char v4[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, a + 12, v4, sizeof v4);
		return v4;
	}
	memset(a + IPV6_SITE_BYTES, 0, sizeof a - IPV6_SITE_BYTES);
	char text[INET6_ADDRSTRLEN];
	inet_ntop(AF_INET6, a, text, sizeof text);
	return std::string(text) + "/64";
}

void count(ClientRec *c)
{
	c->limit_key = address_key(c->client.ip);
	per_address[c->limit_key]++;
}

void uncount(ClientRec *c)
{
	auto it = per_address.find(c->limit_key);
	if (it != per_address.end() && --it->second <= 0)
		per_address.erase(it);
	c->limit_key.clear();
}

void refuse(ClientRec *c, const char *reason, const std::string &why)
{
	std::string ip = c->client.ip ? c->client.ip : "";
	log_line(ULOG_INFO, "connect", "CONNECTION_LIMIT", "refused " + ip + ": " + why);
	dead_socket(&c->client, reason);
}

bool within_address_limit(ClientRec *c)
{
	int limit = c->cls ? c->cls->maxperip : 0;
	int now = per_address[c->limit_key];
	if (limit <= 0 || now <= limit)
		return true;
	refuse(c, "Too many connections from your IP",
	       std::to_string(now) + " connections from " + c->limit_key + ", class " + c->cls->name + " allows " +
	           std::to_string(limit));
	return false;
}

bool within_class_limit(ClientRec *c)
{
	int most = c->cls ? c->cls->maxclients : 0;
	if (most <= 0 || c->cls->clients <= most)
		return true;
	refuse(c, "This server is full", "class " + c->cls->name + " allows " + std::to_string(most) + " clients");
	return false;
}

int on_ip_change(Client *client, const char *)
{
	ClientRec *c = client->host ? rec(client) : nullptr;
	if (!c || !c->counted)
		return 0;
	uncount(c);
	count(c);
	/* Checked once the input hooks are done: a WebSocket handshake that named the address is answered first,
	 * so that its client hears the refusal as a frame. */
	c->limit_recheck = true;
	return 0;
}

bool same_address(const char *a, const char *b)
{
	unsigned char x[16];
	unsigned char y[16];
	if (inet_pton(AF_INET, a, x) == 1)
		return inet_pton(AF_INET, b, y) == 1 && memcmp(x, y, 4) == 0;
	return inet_pton(AF_INET6, a, x) == 1 && inet_pton(AF_INET6, b, y) == 1 && memcmp(x, y, 16) == 0;
}

/* The address a connection counts by is final at the accept, unless it comes from the trusted proxy of a
 * WebSocket listener, whose handshake then names the client's address. */
bool address_may_change(const ClientRec *c)
{
	const Listener *l = c->local.listener;
	if (!l || l->websocket_type == 0 || !l->websocket_forward || !*l->websocket_forward)
		return false;
	return same_address(l->websocket_forward, c->local.peer_address);
}

} // namespace

bool limits_admit(ClientRec *c)
{
	count(c);
	c->counted = true;
	if (c->cls)
		c->cls->clients++;
	/* A connection held open for its handshake would keep the address's real users out: only the proxy's
	 * wait for the address it names. */
	if (address_may_change(c)) {
		c->limit_deferred = true;
		return true;
	}
	return within_class_limit(c) && within_address_limit(c);
}

bool limits_after_input(ClientRec *c)
{
	if (!c->limit_recheck || is_dead(c))
		return true;
	c->limit_recheck = false;
	c->limit_deferred = false;
	return within_class_limit(c) && within_address_limit(c);
}

bool limits_registering(ClientRec *c)
{
	if (!c->limit_deferred)
		return true;
	c->limit_deferred = false;
	return within_class_limit(c) && within_address_limit(c);
}

void limits_forget(ClientRec *c)
{
	if (!c->counted)
		return;
	uncount(c);
	if (c->cls)
		c->cls->clients--;
	c->counted = false;
}

void limits_init()
{
	HookAddMain(nullptr, HOOKTYPE_IP_CHANGE, 0, hook_function(on_ip_change), nullptr, nullptr, nullptr);
}

} // namespace qrvn
