// The PROXY protocol stage: the version 1 and 2 headers parsed, read off a socket however they arrive without a
// byte of what follows, and the balancers trusted to send them.
#include "quorvane/proxy.h"
#include "quorvane/server.h"
#include "tests/bytes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using qrvn::ProxyHeader;
using qrvn::ProxyStatus;

namespace
{

const std::string V2_SIGNATURE = unhex("0d0a0d0a 000d0a51 5549540a");
// 203.0.113.9 port 51234 to 192.0.2.1 port 6667.
const std::string V2_TCP4_BLOCK = unhex("cb007109 c0000201 c822 1a0b");
// 2001:db8::9 port 51234 to 2001:db8::1 port 6667.
const std::string V2_TCP6_BLOCK = unhex("20010db8000000000000000000000009 20010db8000000000000000000000001 c822 1a0b");

/* A version 2 header: the signature, the version and command byte, the family and transport byte, the length of
 * what follows, and that. */
std::string v2(const std::string &command_family_hex, const std::string &rest)
{
	const size_t n = rest.size();
	return V2_SIGNATURE + unhex(command_family_hex) + static_cast<char>(n >> 8) + static_cast<char>(n & 0xff) +
	       rest;
}

const std::string MAX_V6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

struct Case {
	const char *name;
	std::string header;
	ProxyStatus status;
	std::string address; /* the client's, for a header that names one */
	int port;
	bool local;
	bool ssl;
	std::string error; /* a part of the reason, for an invalid header */
};

Case done(const char *name, const std::string &header, const std::string &address, int port, bool ssl = false)
{
	return {name, header, ProxyStatus::Done, address, port, false, ssl, ""};
}

Case local(const char *name, const std::string &header)
{
	return {name, header, ProxyStatus::Done, "", 0, true, false, ""};
}

Case refused(const char *name, const std::string &header, const std::string &error)
{
	return {name, header, ProxyStatus::Invalid, "", 0, false, false, error};
}

const std::vector<Case> &cases()
{
	static const std::vector<Case> all = {
	    done("v1 TCP4", "PROXY TCP4 203.0.113.9 192.0.2.1 51234 6667\r\n", "203.0.113.9", 51234),
	    done("v1 TCP6", "PROXY TCP6 2001:db8::9 2001:db8::1 51234 6667\r\n", "2001:db8::9", 51234),
	    done("v1 longest TCP6", "PROXY TCP6 " + MAX_V6 + " " + MAX_V6 + " 65535 65535\r\n", MAX_V6, 65535),
	    local("v1 UNKNOWN", "PROXY UNKNOWN\r\n"),
	    // The longest line of all: 107 bytes.
	    local("v1 UNKNOWN with addresses", "PROXY UNKNOWN " + MAX_V6 + " " + MAX_V6 + " 65535 65535\r\n"),
	    refused("v1 line over 107 bytes", "PROXY UNKNOWN " + MAX_V6 + " " + MAX_V6 + " 65535 655355\r\n",
	            "longer than 107 bytes"),
	    refused("v1 LF without CR", "PROXY TCP4 203.0.113.9 192.0.2.1 51234 6667\n", "LF without CR"),
	    refused("v1 CR inside", "PROXY TCP4 203.0.113.9\r192.0.2.1 51234 6667\r\n", "CR or NUL inside"),
	    refused("v1 NUL inside", std::string("PROXY TCP4 203.0.113.9\0 192.0.2.1 51234 6667\r\n", 46),
	            "CR or NUL inside"),
	    refused("v1 bad TCP4 address", "PROXY TCP4 203.0.113.999 192.0.2.1 51234 6667\r\n", "bad TCP4 address"),
	    refused("v1 TCP4 with IPv6", "PROXY TCP4 2001:db8::9 192.0.2.1 51234 6667\r\n", "bad TCP4 address"),
	    refused("v1 TCP6 with IPv4", "PROXY TCP6 203.0.113.9 2001:db8::1 51234 6667\r\n", "bad TCP6 address"),
	    refused("v1 port over 65535", "PROXY TCP4 203.0.113.9 192.0.2.1 65536 6667\r\n", "bad port"),
	    refused("v1 port with a leading zero", "PROXY TCP4 203.0.113.9 192.0.2.1 051234 6667\r\n", "bad port"),
	    refused("v1 unknown protocol", "PROXY UDP4 203.0.113.9 192.0.2.1 51234 6667\r\n", "unknown protocol"),
	    refused("v1 field missing", "PROXY TCP4 203.0.113.9 192.0.2.1 51234\r\n", "six fields"),
	    refused("v1 two spaces", "PROXY TCP4  203.0.113.9 192.0.2.1 51234 6667\r\n", "six fields"),
	    refused("v1 in lower case", "proxy TCP4 203.0.113.9 192.0.2.1 51234 6667\r\n", "no PROXY header"),
	    refused("IRC instead", "NICK a\r\n", "no PROXY header"),
	    refused("WebSocket handshake instead", "GET / HTTP/1.1\r\n", "no PROXY header"),
	    // A TLS ClientHello's record header: handshake, TLS 1.0, length 512.
	    refused("TLS instead", unhex("16 0301 0200 01"), "no PROXY header"),
	    // Version 2: PROXY over TCP (0x21), IPv4 stream (0x11) or IPv6 stream (0x21).
	    done("v2 TCP4", v2("21 11", V2_TCP4_BLOCK), "203.0.113.9", 51234),
	    done("v2 TCP6", v2("21 21", V2_TCP6_BLOCK), "2001:db8::9", 51234),
	    // LOCAL (0x20): no address, or an address block that means nothing.
	    local("v2 LOCAL", v2("20 00", "")),
	    local("v2 LOCAL with an address block", v2("20 11", V2_TCP4_BLOCK)),
	    local("v2 PROXY of an unspecified family", v2("21 00", "")),
	    // TLVs after the address: NOOP (0x04) "abc", ALPN (0x01) "h2", an empty AUTHORITY (0x02).
	    done("v2 TCP4 with TLVs", v2("21 11", V2_TCP4_BLOCK + unhex("04 0003 616263 01 0002 6832 02 0000")),
	         "203.0.113.9", 51234),
	    // A NOOP TLV (0x04) of 1000 bytes.
	    done("v2 TCP4 with a long TLV", v2("21 11", V2_TCP4_BLOCK + unhex("04 03e8") + std::string(1000, 'x')),
	         "203.0.113.9", 51234),
	    // SSL (0x20): client byte 0x01 (SSL), verify 0; then with a version sub-TLV (0x21) "TLSv1.3".
	    done("v2 SSL TLV", v2("21 11", V2_TCP4_BLOCK + unhex("20 0005 01 00000000")), "203.0.113.9", 51234, true),
	    done("v2 SSL TLV with a sub-TLV",
	         v2("21 11", V2_TCP4_BLOCK + unhex("20 000f 01 00000000 21 0007 544c5376312e33")), "203.0.113.9", 51234,
	         true),
	    // SSL with client byte 0: the client did not use TLS.
	    done("v2 SSL TLV without SSL", v2("21 11", V2_TCP4_BLOCK + unhex("20 0005 00 00000000")), "203.0.113.9",
	         51234),
	    refused("v2 SSL TLV too short", v2("21 11", V2_TCP4_BLOCK + unhex("20 0004 01 000000")), "short SSL TLV"),
	    refused("v2 TLV longer than the header", v2("21 11", V2_TCP4_BLOCK + unhex("04 0009 616263")),
	            "TLV longer than the header"),
	    refused("v2 TLV head cut", v2("21 11", V2_TCP4_BLOCK + unhex("04 00")), "TLV cut in its head"),
	    // The kinds of address that name no TCP client keep the balancer's: a UNIX stream (0x31) or datagram
	    // socket (0x32) with its 216-byte block, IPv4 (0x12) and IPv6 (0x22) datagrams.
	    local("v2 UNIX socket", v2("21 31", std::string(216, '\0'))),
	    local("v2 UNIX datagrams", v2("21 32", std::string(216, '\0'))),
	    local("v2 IPv4 datagrams", v2("21 12", V2_TCP4_BLOCK)),
	    local("v2 IPv6 datagrams", v2("21 22", V2_TCP6_BLOCK)),
	    // The SSL TLV (0x20, client byte 0x01) after a UNIX socket's block is still read there.
	    {"v2 UNIX socket with an SSL TLV", v2("21 31", std::string(216, '\0') + unhex("20 0005 01 00000000")),
	     ProxyStatus::Done, "", 0, true, true, ""},
	    refused("v2 UNIX socket block cut", v2("21 31", std::string(108, '\0')), "shorter than its address"),
	    // Command 2, family 4, transport 3, an unspecified family with a stream (0x01), version 1.
	    refused("v2 unknown command", v2("22 11", V2_TCP4_BLOCK), "unknown command 2"),
	    refused("v2 unknown family", v2("21 41", V2_TCP4_BLOCK), "unknown family 4"),
	    refused("v2 unknown transport", v2("21 13", V2_TCP4_BLOCK), "unknown transport 3"),
	    refused("v2 unspecified family with a transport", v2("21 01", ""), "go together in no header"),
	    refused("v2 version 1", V2_SIGNATURE + unhex("11 11 000c") + V2_TCP4_BLOCK, "with version 1"),
	    refused("v2 block shorter than TCP4", v2("21 11", V2_TCP4_BLOCK.substr(0, 8)), "shorter than its address"),
	};
	return all;
}

std::string address_of(const struct sockaddr_storage &s, int &port)
{
	char text[INET6_ADDRSTRLEN] = "";
	if (s.ss_family == AF_INET) {
		auto *a = reinterpret_cast<const struct sockaddr_in *>(&s);
		inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
		port = ntohs(a->sin_port);
	} else if (s.ss_family == AF_INET6) {
		auto *a = reinterpret_cast<const struct sockaddr_in6 *>(&s);
		inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
		port = ntohs(a->sin6_port);
	}
	return text;
}

void expect_outcome(const Case &c, const ProxyHeader &h)
{
	ASSERT_EQ(h.status, c.status) << h.error;
	if (c.status == ProxyStatus::Invalid) {
		EXPECT_NE(h.error.find(c.error), std::string::npos) << h.error;
		return;
	}
	EXPECT_EQ(h.size, c.header.size());
	EXPECT_EQ(h.local, c.local);
	EXPECT_EQ(h.ssl, c.ssl);
	int port = 0;
	EXPECT_EQ(address_of(h.source, port), c.address);
	EXPECT_EQ(port, c.port);
}

const std::string AFTER = "NICK a\r\n";

/* Both ends of a connection; the reading end does not block. */
struct Pipe {
	int fds[2] = {-1, -1};
	Pipe()
	{
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
		fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
	}
	~Pipe()
	{
		close(fds[0]);
		if (fds[1] >= 0)
			close(fds[1]);
	}
	void write_all(const std::string &bytes)
	{
		ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
	}
	std::string rest()
	{
		std::string out;
		char buf[4096];
		ssize_t n;
		while ((n = read(fds[0], buf, sizeof buf)) > 0)
			out.append(buf, size_t(n));
		return out;
	}
};

} // namespace

TEST(ProxyHeader, ParsedFromTheBytesAlone)
{
	for (const Case &c : cases()) {
		SCOPED_TRACE(c.name);
		const std::string input = c.status == ProxyStatus::Done ? c.header + AFTER : c.header;
		expect_outcome(c,
		               qrvn::proxy_parse(reinterpret_cast<const unsigned char *>(input.data()), input.size()));
		// Every start of a header waits for the rest, or is already refused for the same reason.
		for (size_t n = 0; n < c.header.size(); n++) {
			ProxyHeader h = qrvn::proxy_parse(reinterpret_cast<const unsigned char *>(c.header.data()), n);
			if (h.status == ProxyStatus::Invalid && c.status == ProxyStatus::Invalid) {
				EXPECT_NE(h.error.find(c.error), std::string::npos) << n << " bytes: " << h.error;
				continue;
			}
			ASSERT_EQ(h.status, ProxyStatus::Incomplete) << n << " bytes: " << h.error;
		}
	}
}

TEST(ProxyHeader, ReadOffTheSocketHoweverItArrivesAndNothingAfterIt)
{
	for (const Case &c : cases()) {
		SCOPED_TRACE(c.name);
		for (const Chunks &chunks : chunkings(c.header + AFTER)) {
			SCOPED_TRACE(testing::Message()
			             << chunks.size() << " chunks, first " << chunks[0].size() << " bytes");
			Pipe pipe;
			std::string got;
			ProxyHeader h;
			size_t written = 0;
			for (const std::string &chunk : chunks) {
				pipe.write_all(chunk);
				written += chunk.size();
				h = qrvn::proxy_read(pipe.fds[0], got);
				if (h.status != ProxyStatus::Incomplete)
					break;
			}
			expect_outcome(c, h);
			if (c.status == ProxyStatus::Done) {
				// Whatever came with the header's last bytes stays for the next reader.
				EXPECT_EQ(pipe.rest(),
				          (c.header + AFTER).substr(c.header.size(), written - c.header.size()));
			}
		}
	}
}

TEST(ProxyHeader, ReadingWaitsForBytesAndEndsAtTheClose)
{
	Pipe pipe;
	std::string got;
	EXPECT_EQ(qrvn::proxy_read(pipe.fds[0], got).status, ProxyStatus::Incomplete);
	pipe.write_all("PROXY TCP4 203.0");
	EXPECT_EQ(qrvn::proxy_read(pipe.fds[0], got).status, ProxyStatus::Incomplete);
	EXPECT_EQ(got, "PROXY TCP4 203.0");
	EXPECT_EQ(qrvn::proxy_read(pipe.fds[0], got).status, ProxyStatus::Incomplete);
	close(pipe.fds[1]);
	pipe.fds[1] = -1;
	ProxyHeader h = qrvn::proxy_read(pipe.fds[0], got);
	EXPECT_EQ(h.status, ProxyStatus::Invalid);
	EXPECT_EQ(h.error, "closed before its PROXY header");
}

TEST(ProxyHeader, TrustedBalancers)
{
	struct TrustCase {
		const char *name;
		std::vector<std::string> from;
		const char *peer;
		bool trusted;
	};
	const std::vector<TrustCase> trust = {
	    {"nothing listed", {}, "127.0.0.1", false},
	    {"the address itself", {"127.0.0.1"}, "127.0.0.1", true},
	    {"another address", {"127.0.0.1"}, "127.0.0.2", false},
	    {"IPv4 in the IPv6 form", {"127.0.0.1"}, "::ffff:127.0.0.1", true},
	    {"inside a /8", {"10.0.0.0/8"}, "10.200.3.4", true},
	    {"outside a /8", {"10.0.0.0/8"}, "11.0.0.1", false},
	    {"inside a /7 with an odd bit", {"10.0.0.0/7"}, "11.255.0.1", true},
	    {"below a /25", {"192.0.2.128/25"}, "192.0.2.127", false},
	    {"inside a /25", {"192.0.2.128/25"}, "192.0.2.200", true},
	    {"any IPv4", {"0.0.0.0/0"}, "198.51.100.1", true},
	    {"any IPv4 is no IPv6", {"0.0.0.0/0"}, "2001:db8::1", false},
	    {"inside an IPv6 /32", {"2001:db8::/32"}, "2001:db8:ffff::1", true},
	    {"outside an IPv6 /32", {"2001:db8::/32"}, "2001:db9::1", false},
	    {"the second entry", {"10.0.0.0/8", "2001:db8::1"}, "2001:db8::1", true},
	};
	for (const TrustCase &t : trust) {
		SCOPED_TRACE(t.name);
		struct sockaddr_storage peer {
		};
		if (strchr(t.peer, ':')) {
			auto *a = reinterpret_cast<struct sockaddr_in6 *>(&peer);
			a->sin6_family = AF_INET6;
			ASSERT_EQ(inet_pton(AF_INET6, t.peer, &a->sin6_addr), 1);
		} else {
			auto *a = reinterpret_cast<struct sockaddr_in *>(&peer);
			a->sin_family = AF_INET;
			ASSERT_EQ(inet_pton(AF_INET, t.peer, &a->sin_addr), 1);
		}
		EXPECT_EQ(qrvn::proxy_trusted(t.from, peer), t.trusted);
	}
	for (const char *bad :
	     {"10.0.0.0/33", "::/129", "10.0.0.0/", "/8", "balancer", "10.0.0.0/-1", "10.0.0.0/8/8"}) {
		SCOPED_TRACE(bad);
		EXPECT_FALSE(qrvn::proxy_valid_cidr(bad));
	}
	for (const char *good : {"10.0.0.0/8", "::/0", "2001:db8::1", "192.0.2.1/32"}) {
		SCOPED_TRACE(good);
		EXPECT_TRUE(qrvn::proxy_valid_cidr(good));
	}
}

TEST(ProxyHeader, ConnectionSilentToTheBoundIsEnded)
{
	struct SilentCase {
		const char *name;
		int seconds; /* since the accept */
		bool ended;
	};
	const SilentCase silent[] = {
	    {"a second short of the bound", qrvn::PROXY_HEADER_SECONDS - 1, false},
	    {"at the bound", qrvn::PROXY_HEADER_SECONDS, true},
	};
	qrvn::ListenerRec listener;
	for (const SilentCase &sc : silent) {
		SCOPED_TRACE(sc.name);
		auto *c = new qrvn::ClientRec;
		c->client.local = &c->local;
		c->client.host = c;
		c->listener = &listener;
		c->proxy_pending = true;
		c->connected_at = qrvn::now_s() - sc.seconds;
		c->in_clients = qrvn::g.clients.insert(qrvn::g.clients.end(), c);
		qrvn::clients_tick();
		EXPECT_EQ(qrvn::is_dead(c), sc.ended);
		EXPECT_EQ(c->dead_reason, sc.ended ? "Bad PROXY header" : "");
		qrvn::g.clients.erase(c->in_clients);
		qrvn::g.dead.clear();
		delete c;
	}
}
