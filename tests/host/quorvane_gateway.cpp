// Tests of the gateway's pure parts: the address and line of WEBIRC, and the order in which upstreams are tried.
#include "quorvane/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

TEST(Gateway, WebircAddressAsTheUpstreamMustRead)
{
	struct Case {
		const char *name;
		const char *ip;
		const char *expected;
	};
	const Case cases[] = {
	    {"IPv4 as it is", "192.0.2.7", "192.0.2.7"},
	    {"IPv4-mapped as plain IPv4", "::ffff:192.0.2.8", "192.0.2.8"},
	    {"IPv4-mapped in capitals", "::FFFF:192.0.2.9", "192.0.2.9"},
	    {"loopback IPv6 gets a leading 0", "::1", "0::1"},
	    {"IPv6 starting with ':' gets a leading 0", "::5", "0::5"},
	    {"IPv6 in its short form", "2001:0db8:0000:0000:0000:0000:0000:0007", "2001:db8::7"},
	    {"IPv6 in capitals", "2001:DB8::A", "2001:db8::a"},
	    {"IPv6 not starting with ':'", "fe80::1", "fe80::1"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(qrvn::webirc_address(c.ip), c.expected);
	}
}

TEST(Gateway, WebircLineCarriesPasswordGatewayHostAddressAndSecure)
{
	qrvn::GatewaySettings gw;
	gw.webirc_password = "pw";
	gw.webirc_gateway = "web";
	struct Case {
		const char *name;
		const char *hostname;
		const char *ip;
		bool secure;
		const char *expected;
	};
	const Case cases[] = {
	    {"no confirmed name: the address twice", "", "192.0.2.1", false, "WEBIRC pw web 192.0.2.1 192.0.2.1"},
	    {"a confirmed name", "host.example.net", "192.0.2.1", false, "WEBIRC pw web host.example.net 192.0.2.1"},
	    {"secure", "", "192.0.2.1", true, "WEBIRC pw web 192.0.2.1 192.0.2.1 secure"},
	    {"IPv6 with ':' first in both places", "", "::1", true, "WEBIRC pw web 0::1 0::1 secure"},
	    {"IPv4-mapped in both places", "", "::ffff:10.0.0.1", false, "WEBIRC pw web 10.0.0.1 10.0.0.1"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(qrvn::webirc_line(gw, c.hostname, c.ip, c.secure), c.expected);
	}
}

struct sockaddr_storage address(const char *ip)
{
	struct sockaddr_storage a {
	};
	auto *v4 = reinterpret_cast<struct sockaddr_in *>(&a);
	auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&a);
	if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1)
		a.ss_family = AF_INET;
	else if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1)
		a.ss_family = AF_INET6;
	return a;
}

TEST(Gateway, ReverseNameOnlyWhenItLeadsBackToTheAddress)
{
	struct Case {
		const char *name;
		const char *ip;
		std::vector<const char *> found; /* the forward lookup's addresses */
		const char *expected;
	};
	const Case cases[] = {
	    {"the address among others", "192.0.2.7", {"192.0.2.1", "192.0.2.7"}, "host.example.net"},
	    {"other addresses only", "192.0.2.7", {"192.0.2.8"}, ""},
	    {"nothing found", "192.0.2.7", {}, ""},
	    {"an IPv4 client found as IPv4-mapped", "192.0.2.7", {"::ffff:192.0.2.7"}, "host.example.net"},
	    {"an IPv4-mapped client found as IPv4", "::ffff:192.0.2.7", {"192.0.2.7"}, "host.example.net"},
	    {"IPv6 written another way", "2001:DB8:0::1", {"2001:db8::1"}, "host.example.net"},
	    {"IPv6 prefix of another", "2001:db8::1", {"2001:db8::10"}, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<struct sockaddr_storage> found;
		for (const char *ip : c.found)
			found.push_back(address(ip));
		EXPECT_EQ(qrvn::confirmed_name("host.example.net", c.ip, found), c.expected);
	}
}

TEST(Gateway, UpstreamOrderFromTheFirstOrAfterTheLastUsed)
{
	struct Case {
		const char *name;
		int balance;
		size_t count;
		size_t last_used;
		std::vector<size_t> expected;
	};
	const Case cases[] = {
	    {"first: always from the first", qrvn::BALANCE_FIRST, 3, 1, {0, 1, 2}},
	    {"round-robin after the first", qrvn::BALANCE_ROUND_ROBIN, 3, 0, {1, 2, 0}},
	    {"round-robin after the middle", qrvn::BALANCE_ROUND_ROBIN, 3, 1, {2, 0, 1}},
	    {"round-robin after the last wraps", qrvn::BALANCE_ROUND_ROBIN, 3, 2, {0, 1, 2}},
	    {"round-robin with one upstream", qrvn::BALANCE_ROUND_ROBIN, 1, 0, {0}},
	    {"no upstream", qrvn::BALANCE_ROUND_ROBIN, 0, 0, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(qrvn::upstream_order(c.balance, c.count, c.last_used), c.expected);
	}
}

} // namespace
