// The PROXY protocol stage of a connection: the header (HAProxy's version 1 text or version 2 binary) by which a
// trusted load balancer names the client it passes on, read before anything else of the connection.
#ifndef QUORVANE_PROXY_H
#define QUORVANE_PROXY_H

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qrvn
{

/* The longest version 1 header, "PROXY TCP6 " with two full IPv6 addresses and two ports, CR LF included. */
constexpr size_t PROXY_V1_MAX = 107;
/* A version 2 header: the 12-byte signature, version and command, family and transport, the 16-bit length. */
constexpr size_t PROXY_V2_FIXED = 16;
constexpr size_t PROXY_HEADER_MAX = PROXY_V2_FIXED + 65535;
/* A balancer sends its header with its first segment; a connection silent this long is not a balancer's. */
constexpr int PROXY_HEADER_SECONDS = 5;

enum class ProxyStatus {
	Incomplete, /* every byte given can still begin a header: all of them belong to it */
	Done,       /* a whole header of size bytes */
	Invalid,    /* no header, or a bad one: error says why */
};

struct ProxyHeader {
	ProxyStatus status = ProxyStatus::Incomplete;
	size_t size = 0;
	std::string error;
	bool local = false; /* LOCAL, UNKNOWN, or no TCP client's address (UNSPEC, a UNIX socket, datagrams): the
	                     * connection keeps the balancer's */
	struct sockaddr_storage source {
	};                /* the client's address and port, unless local */
	bool ssl = false; /* a version 2 SSL TLV: the client reached the balancer over TLS */
};

/* Reads the header at the start of length bytes. Incomplete never holds more than a header can be long. */
ProxyHeader proxy_parse(const unsigned char *data, size_t length);

/* Reads from the socket fd no byte beyond the header, so that TLS or a WebSocket handshake finds the bytes after
 * it untouched; got holds the header bytes read by earlier calls. Incomplete: nothing more has come yet (or the
 * bytes read belong to the header); Done: the header is read whole; Invalid: a bad header, a read error, or the
 * peer closed (error says which). */
ProxyHeader proxy_read(int fd, std::string &got);

/* Whether the address is one of the balancers listed, each an address or a CIDR block ("10.0.0.0/8",
 * "2001:db8::/32"); an IPv4 address in the IPv6 form (::ffff:a.b.c.d) counts as that IPv4 address. */
bool proxy_trusted(const std::vector<std::string> &from, const struct sockaddr_storage &peer);

/* Whether text is an address or a CIDR block as proxy_trusted takes them. */
bool proxy_valid_cidr(const std::string &text);

/* Which peers an entry of that list takes in when it holds every IPv4 address or more: "every address" or "every
 * IPv4 address"; null for a narrower entry or one that is no address or block. */
const char *proxy_cidr_everyone(const std::string &text);

} // namespace qrvn

#endif
