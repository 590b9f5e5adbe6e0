// The PROXY protocol stage of a connection: parsing the version 1 and 2 headers, reading one off a socket, and
// the list of balancers trusted to send one.
#include "quorvane/proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

namespace qrvn
{
namespace
{

const char V1_PREFIX[] = "PROXY ";
const char V1_CONTROL_BYTE[] = "version 1 header with a CR or NUL inside its line";
constexpr size_t V1_PREFIX_LENGTH = sizeof V1_PREFIX - 1;
const unsigned char V2_SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

constexpr unsigned char V2_VERSION = 0x20;
constexpr unsigned char V2_LOCAL = 0x0;
constexpr unsigned char V2_PROXY = 0x1;
constexpr unsigned char V2_INET = 0x1;
constexpr unsigned char V2_INET6 = 0x2;
constexpr unsigned char V2_FAMILY_MAX = 0x3;    /* UNIX */
constexpr unsigned char V2_TRANSPORT_MAX = 0x2; /* DGRAM */
/* The family and transport bytes a sender may use, with the size of their address blocks (two addresses and two
 * ports, or two socket paths of 108 bytes). Only an IPv4 or IPv6 stream names a client here; a receiver falls back
 * to the connection's own addresses for the others (UNSPEC, datagrams, UNIX sockets), as a receiver that does not
 * support them must. */
struct V2Kind {
	unsigned char byte;
	size_t block;
	bool names_client;
};
constexpr V2Kind V2_KINDS[] = {{0x00, 0, false},  {0x11, 12, true},   {0x12, 12, false}, {0x21, 36, true},
                               {0x22, 36, false}, {0x31, 216, false}, {0x32, 216, false}};
/* A TLV: its type and a 16-bit length before the value. */
constexpr size_t TLV_HEAD = 3;
constexpr unsigned char TLV_SSL = 0x20;
/* The SSL TLV's value: a client byte, a 32-bit verify result, then sub-TLVs. */
constexpr size_t SSL_TLV_MIN = 5;
constexpr unsigned char SSL_CLIENT_SSL = 0x01;

ProxyHeader invalid(std::string why)
{
	ProxyHeader h;
	h.status = ProxyStatus::Invalid;
	h.error = std::move(why);
	return h;
}

/* Whether the bytes given so far agree with the start of the expected ones. */
bool begins(const unsigned char *data, size_t length, const void *expected, size_t expected_length)
{
	return memcmp(data, expected, std::min(length, expected_length)) == 0;
}

bool parse_port(const std::string &text, in_port_t &port)
{
	if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
		return false;
	unsigned long n = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		n = n * 10 + static_cast<unsigned long>(c - '0');
	}
	if (n > 65535)
		return false;
	port = htons(static_cast<in_port_t>(n));
	return true;
}

std::vector<std::string> split_spaces(const std::string &line)
{
	std::vector<std::string> words;
	size_t start = 0;
	for (;;) {
		size_t space = line.find(' ', start);
		words.push_back(line.substr(start, space - start));
		if (space == std::string::npos)
			return words;
		start = space + 1;
	}
}

/* "PROXY TCP4 SOURCE DESTINATION SPORT DPORT", "PROXY TCP6 ..." or "PROXY UNKNOWN ...", without the CR LF. */
ProxyHeader parse_v1_line(const std::string &line, size_t size)
{
	std::vector<std::string> words = split_spaces(line);
	ProxyHeader h;
	h.status = ProxyStatus::Done;
	h.size = size;
	if (words.size() >= 2 && words[1] == "UNKNOWN") {
		h.local = true;
		return h;
	}
	if (words.size() != 6)
		return invalid("version 1 header without the six fields of TCP4 or TCP6");
	int family;
	if (words[1] == "TCP4")
		family = AF_INET;
	else if (words[1] == "TCP6")
		family = AF_INET6;
	else
		return invalid("version 1 header with the unknown protocol '" + words[1].substr(0, 16) + "'");
	unsigned char destination[16];
	in_port_t port = 0;
	in_port_t destination_port = 0;
	if (family == AF_INET) {
		auto *a = reinterpret_cast<struct sockaddr_in *>(&h.source);
		a->sin_family = AF_INET;
		if (inet_pton(AF_INET, words[2].c_str(), &a->sin_addr) != 1 ||
		    inet_pton(AF_INET, words[3].c_str(), destination) != 1)
			return invalid("version 1 header with a bad TCP4 address");
	} else {
		auto *a = reinterpret_cast<struct sockaddr_in6 *>(&h.source);
		a->sin6_family = AF_INET6;
		if (inet_pton(AF_INET6, words[2].c_str(), &a->sin6_addr) != 1 ||
		    inet_pton(AF_INET6, words[3].c_str(), destination) != 1)
			return invalid("version 1 header with a bad TCP6 address");
	}
	if (!parse_port(words[4], port) || !parse_port(words[5], destination_port))
		return invalid("version 1 header with a bad port");
	if (family == AF_INET)
		reinterpret_cast<struct sockaddr_in *>(&h.source)->sin_port = port;
	else
		reinterpret_cast<struct sockaddr_in6 *>(&h.source)->sin6_port = port;
	return h;
}

ProxyHeader parse_v1(const unsigned char *data, size_t length)
{
	const size_t scan = std::min(length, PROXY_V1_MAX);
	const void *lf = memchr(data, '\n', scan);
	if (!lf) {
		if (length >= PROXY_V1_MAX)
			return invalid("version 1 header longer than " + std::to_string(PROXY_V1_MAX) + " bytes");
		const void *cr = memchr(data, '\r', length);
		if ((cr && cr != data + length - 1) || memchr(data, '\0', length))
			return invalid(V1_CONTROL_BYTE);
		return {};
	}
	const size_t end = static_cast<size_t>(static_cast<const unsigned char *>(lf) - data);
	if (end == 0 || data[end - 1] != '\r')
		return invalid("version 1 header ended by LF without CR");
	std::string line(reinterpret_cast<const char *>(data), end - 1);
	if (line.find('\r') != std::string::npos || line.find('\0') != std::string::npos)
		return invalid(V1_CONTROL_BYTE);
	return parse_v1_line(line, end + 1);
}

/* The TLVs after the address block: each bounded by what is left, the SSL one read for its client flag. */
std::string read_tlvs(const unsigned char *p, size_t left, bool &ssl)
{
	while (left > 0) {
		if (left < TLV_HEAD)
			return "version 2 header with a TLV cut in its head";
		const size_t n = (static_cast<size_t>(p[1]) << 8) | p[2];
		if (n > left - TLV_HEAD)
			return "version 2 header with a TLV longer than the header";
		if (p[0] == TLV_SSL) {
			if (n < SSL_TLV_MIN)
				return "version 2 header with a short SSL TLV";
			ssl = (p[TLV_HEAD] & SSL_CLIENT_SSL) != 0;
		}
		p += TLV_HEAD + n;
		left -= TLV_HEAD + n;
	}
	return "";
}

ProxyHeader parse_v2(const unsigned char *data, size_t length)
{
	if (length < PROXY_V2_FIXED)
		return {};
	const unsigned char version = data[12] & 0xF0;
	const unsigned char command = data[12] & 0x0F;
	const unsigned char family = data[13] >> 4;
	const unsigned char transport = data[13] & 0x0F;
	const size_t block = (static_cast<size_t>(data[14]) << 8) | data[15];
	if (version != V2_VERSION)
		return invalid("version 2 signature with version " + std::to_string(data[12] >> 4));
	if (command != V2_LOCAL && command != V2_PROXY)
		return invalid("version 2 header with the unknown command " + std::to_string(command));
	if (length < PROXY_V2_FIXED + block)
		return {};
	ProxyHeader h;
	h.status = ProxyStatus::Done;
	h.size = PROXY_V2_FIXED + block;
	const unsigned char *p = data + PROXY_V2_FIXED;
	// A LOCAL connection is the balancer's own (a health check): its address block means nothing.
	if (command == V2_LOCAL) {
		h.local = true;
		return h;
	}
	const V2Kind *kind =
	    std::find_if(std::begin(V2_KINDS), std::end(V2_KINDS), [&](const V2Kind &k) { return k.byte == data[13]; });
	if (kind == std::end(V2_KINDS)) {
		if (family > V2_FAMILY_MAX)
			return invalid("version 2 header with the unknown family " + std::to_string(family));
		if (transport > V2_TRANSPORT_MAX)
			return invalid("version 2 header with the unknown transport " + std::to_string(transport));
		return invalid("version 2 header with family " + std::to_string(family) + " and transport " +
		               std::to_string(transport) + ", which go together in no header");
	}
	const size_t addresses = kind->block;
	h.local = !kind->names_client;
	if (block < addresses)
		return invalid("version 2 header shorter than its address block");
	if (!h.local && family == V2_INET) {
		auto *a = reinterpret_cast<struct sockaddr_in *>(&h.source);
		a->sin_family = AF_INET;
		memcpy(&a->sin_addr, p, 4);
		memcpy(&a->sin_port, p + 8, 2);
	} else if (!h.local && family == V2_INET6) {
		auto *a = reinterpret_cast<struct sockaddr_in6 *>(&h.source);
		a->sin6_family = AF_INET6;
		memcpy(&a->sin6_addr, p, 16);
		memcpy(&a->sin6_port, p + 32, 2);
	}
	std::string why = read_tlvs(p + addresses, block - addresses, h.ssl);
	if (!why.empty())
		return invalid(why);
	return h;
}

/* The bits before an IPv4 address in its IPv4-mapped IPv6 form, ::ffff:a.b.c.d. */
constexpr int IPV4_MAPPED_PREFIX = 96;

/* An address or a CIDR block as 16 bytes (IPv4 as IPv4-mapped IPv6) and a prefix length over those bytes. */
bool parse_cidr(const std::string &text, unsigned char net[16], int &bits)
{
	const size_t slash = text.find('/');
	const std::string address = text.substr(0, slash);
	int max_bits;
	memset(net, 0, 16);
	if (inet_pton(AF_INET, address.c_str(), net + 12) == 1) {
		net[10] = net[11] = 0xFF;
		max_bits = 32;
	} else if (inet_pton(AF_INET6, address.c_str(), net) == 1) {
		max_bits = 128;
	} else {
		return false;
	}
	bits = max_bits;
	if (slash != std::string::npos) {
		const std::string prefix = text.substr(slash + 1);
		if (prefix.empty() || prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string::npos)
			return false;
		bits = std::stoi(prefix);
		if (bits > max_bits)
			return false;
	}
	bits += 128 - max_bits;
	return true;
}

bool same_prefix(const unsigned char a[16], const unsigned char b[16], int bits)
{
	const int whole = bits / 8;
	if (memcmp(a, b, static_cast<size_t>(whole)) != 0)
		return false;
	const int rest = bits % 8;
	if (rest == 0)
		return true;
	const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
	return (a[whole] & mask) == (b[whole] & mask);
}

/* The whole length of a version 2 header whose fixed part got holds, else 0. */
size_t v2_length(const std::string &got)
{
	if (got.size() < PROXY_V2_FIXED || memcmp(got.data(), V2_SIGNATURE, sizeof V2_SIGNATURE) != 0)
		return 0;
	const unsigned char *p = reinterpret_cast<const unsigned char *>(got.data());
	return PROXY_V2_FIXED + ((static_cast<size_t>(p[14]) << 8) | p[15]);
}

ssize_t receive(int fd, unsigned char *buf, size_t n, int flags)
{
	ssize_t got;
	do
		got = recv(fd, buf, n, flags);
	while (got < 0 && errno == EINTR);
	return got;
}

/* A read that returned n of 0 (the peer closed) or less (an error in errno). */
ProxyHeader read_failure(ssize_t n)
{
	if (n == 0)
		return invalid("closed before its PROXY header");
	return invalid(std::string("read error in the PROXY header: ") + strerror(errno));
}

} // namespace

ProxyHeader proxy_parse(const unsigned char *data, size_t length)
{
	if (length == 0)
		return {};
	if (begins(data, length, V2_SIGNATURE, sizeof V2_SIGNATURE))
		return length < sizeof V2_SIGNATURE ? ProxyHeader{} : parse_v2(data, length);
	if (begins(data, length, V1_PREFIX, V1_PREFIX_LENGTH))
		return length < V1_PREFIX_LENGTH ? ProxyHeader{} : parse_v1(data, length);
	return invalid("no PROXY header");
}

ProxyHeader proxy_read(int fd, std::string &got)
{
	static unsigned char buf[PROXY_HEADER_MAX];
	// Once a version 2 header's length is known, the rest is all header: it is taken as it comes.
	if (const size_t whole = v2_length(got)) {
		const ssize_t n = receive(fd, buf, whole - got.size(), 0);
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return {};
		if (n <= 0)
			return read_failure(n);
		got.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
		if (got.size() < whole)
			return {};
		return proxy_parse(reinterpret_cast<const unsigned char *>(got.data()), got.size());
	}
	// Before that the bytes are looked at first and only the header's taken; got is shorter than a version 1
	// line here.
	const size_t have = got.size();
	memcpy(buf, got.data(), have);
	const ssize_t n = receive(fd, buf + have, PROXY_HEADER_MAX - have, MSG_PEEK);
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
		return {};
	if (n <= 0)
		return read_failure(n);
	ProxyHeader h = proxy_parse(buf, have + static_cast<size_t>(n));
	if (h.status == ProxyStatus::Invalid)
		return h;
	const size_t take = h.status == ProxyStatus::Done ? h.size - have : static_cast<size_t>(n);
	if (receive(fd, buf + have, take, 0) != static_cast<ssize_t>(take))
		return invalid("read error inside the PROXY header");
	if (h.status == ProxyStatus::Incomplete)
		got.assign(reinterpret_cast<const char *>(buf), have + take);
	return h;
}

bool proxy_valid_cidr(const std::string &text)
{
	unsigned char net[16];
	int bits;
	return parse_cidr(text, net, bits);
}

const char *proxy_cidr_everyone(const std::string &text)
{
	unsigned char net[16];
	int bits;
	if (!parse_cidr(text, net, bits))
		return nullptr;
	if (bits == 0)
		return "every address";
	/* The IPv4 addresses are the IPv6 block ::ffff:0:0/96 here. */
	const unsigned char ipv4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
	if (bits <= IPV4_MAPPED_PREFIX && same_prefix(net, ipv4, bits))
		return "every IPv4 address";
	return nullptr;
}

bool proxy_trusted(const std::vector<std::string> &from, const struct sockaddr_storage &peer)
{
	unsigned char address[16] = {};
	if (peer.ss_family == AF_INET) {
		address[10] = address[11] = 0xFF;
		memcpy(address + 12, &reinterpret_cast<const struct sockaddr_in *>(&peer)->sin_addr, 4);
	} else if (peer.ss_family == AF_INET6) {
		memcpy(address, &reinterpret_cast<const struct sockaddr_in6 *>(&peer)->sin6_addr, 16);
	} else {
		return false;
	}
	for (const std::string &entry : from) {
		unsigned char net[16];
		int bits;
		if (parse_cidr(entry, net, bits) && same_prefix(address, net, bits))
			return true;
	}
	return false;
}

} // namespace qrvn
