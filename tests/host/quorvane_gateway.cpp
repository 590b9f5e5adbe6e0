// Tests of the gateway's pure parts: the address and line of WEBIRC, the order in which upstreams are tried, and its
// reading of single lines.
#include "quorvane/gateway.h"
#include "quorvane/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// The address becomes one space-separated word of the WEBIRC line, where a leading ':' would make
// the rest of the line a single trailing parameter. Hence "::1" turns into "0::1", which is the
// same address. The text is also normalised: an IPv4-mapped address shrinks to its dotted part,
// and other IPv6 comes out in lower case with its zeros compressed.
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

// An empty hostname means that no name was confirmed, and the address then fills the host's place
// too. It is rewritten there in the same way as in its own place, so "::1" appears as "0::1"
// twice.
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

// IPv4 is tried first, then IPv6. Text that is neither leaves the storage zeroed, with family 0,
// so it matches neither address family.
struct sockaddr_storage address(const char *ip)
{
	struct sockaddr_storage a {
	};
	// Both pointers view the same storage. inet_pton writes only the address bytes, so the family
	// has to be set separately, or a reader could not tell which view applies.
	auto *v4 = reinterpret_cast<struct sockaddr_in *>(&a);
	auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&a);
	if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1)
		a.ss_family = AF_INET;
	else if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1)
		a.ss_family = AF_INET6;
	return a;
}

// The name is kept only if the client's address is among those its forward lookup gave; otherwise
// the result is empty, which webirc_line takes as no confirmed name. Addresses are compared by
// value, not as text: "2001:DB8:0::1" equals "2001:db8::1", while "2001:db8::1" does not match
// "2001:db8::10" although it begins that text.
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

// Round-robin starts one past the last used index and wraps, so the upstream used last is tried
// last: with 3 upstreams and last_used 1 the order is 2, 0, 1. A count of 0 must give an empty
// order, without a remainder being taken by it.
TEST(Gateway, UpstreamOrderFromTheFirstOrAfterTheLastUsed)
{
	struct Case {
		const char *name;
		int balance;
		size_t count;
		// BALANCE_FIRST ignores this: with 1 here the order is still 0, 1, 2.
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

// The prefix keeps tags, source and the spaces after them exactly as written, so prefix, command
// and parameters can be joined again without altering what came before the command. The source is
// given without its ':', while the parameters keep inner spaces and the trailing ':' for
// line_param to interpret.
TEST(Gateway, LinePartsAsAServerReadsThem)
{
	struct Case {
		const char *name;
		const char *line;
		const char *prefix;
		const char *source;
		const char *command;
		const char *params;
	};
	const Case cases[] = {
	    {"a bare command", "QUIT", "", "", "QUIT", ""},
	    {"parameters", "NICK n1", "", "", "NICK", "n1"},
	    {"tags", "@a=b;c WEBIRC x y", "@a=b;c ", "", "WEBIRC", "x y"},
	    {"a source", ":n!u@h NICK :n2", ":n!u@h ", "n!u@h", "NICK", ":n2"},
	    {"tags and a source", "@t=1 :srv 001 me :Hi", "@t=1 :srv ", "srv", "001", "me :Hi"},
	    {"runs of spaces", "  @t  :s   CMD   a  b", "  @t  :s   ", "s", "CMD", "a  b"},
	    {"only tags", "@t=1", "@t=1", "", "", ""},
	    {"nothing", "", "", "", "", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		qrvn::LineParts parts = qrvn::line_parts(c.line);
		EXPECT_EQ(parts.prefix, c.prefix);
		EXPECT_EQ(parts.source, c.source);
		EXPECT_EQ(parts.command, c.command);
		EXPECT_EQ(parts.params, c.params);
	}
}

// Indexes count from 0, and a run of spaces separates like one. A ':' starts the trailing
// parameter only at the beginning of a word, and from there everything is one parameter, final
// spaces included. A missing parameter and an empty trailing one both give "", so the caller can't
// tell them apart by the result.
TEST(Gateway, LineParameterByIndexTheTrailingOneWhole)
{
	struct Case {
		const char *name;
		const char *params;
		size_t n;
		const char *expected;
	};
	const Case cases[] = {
	    {"the first", "a b c", 0, "a"},
	    {"the last word", "a b c", 2, "c"},
	    {"past the end", "a b", 2, ""},
	    {"the trailing one with its spaces", "u 0 * :Real  Name ", 3, "Real  Name "},
	    {"the trailing one as the first", ":n2", 0, "n2"},
	    {"nothing after the trailing one", "a :b c", 2, ""},
	    {"runs of spaces between", "a   b", 1, "b"},
	    {"an empty trailing one", "a :", 1, ""},
	    {"a colon inside a word", "a:b c", 0, "a:b"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(qrvn::line_param(c.params, c.n), c.expected);
	}
}

TEST(Gateway, SourceNickAndPrintableNicks)
{
	// The nick ends at the first '!' or '@'. A source with neither comes back whole, so a server
	// name passes through as if it were a nick.
	EXPECT_EQ(qrvn::source_nick("n1!u@h"), "n1");
	EXPECT_EQ(qrvn::source_nick("n1@h"), "n1");
	EXPECT_EQ(qrvn::source_nick("irc.example.net"), "irc.example.net");
	struct Case {
		const char *name;
		std::string nick;
		bool expected;
	};
	// The length limit is inclusive, and bytes above 0x7f pass, as in the UTF-8 row. The control
	// byte's literal is split because "\x1b" directly followed by "b" would be read as one longer
	// hex escape.
	const Case cases[] = {
	    {"letters and specials", "N[1]_^{|}-`", true},
	    {"UTF-8", "n\xc3\xa9", true},
	    {"empty", "", false},
	    {"a space", "a b", false},
	    {"a control byte",
	     "a\x1b"
	     "b",
	     false},
	    {"DEL", "a\x7f", false},
	    {"a comma", "a,b", false},
	    {"a colon", ":a", false},
	    {"the longest", std::string(qrvn::TRACKED_NICK_MAX, 'n'), true},
	    {"one longer", std::string(qrvn::TRACKED_NICK_MAX + 1, 'n'), false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(qrvn::nick_printable(c.nick), c.expected);
	}
}

TEST(Gateway, AddressInHexForTheUsername)
{
	struct Case {
		const char *name;
		const char *ip;
		const char *expected;
	};
	const Case cases[] = {
	    {"IPv4", "127.0.0.1", "7f000001"},
	    {"IPv4 with high bytes", "203.0.113.255", "cb0071ff"},
	    {"IPv4-mapped as IPv4", "::ffff:192.0.2.1", "c0000201"},
	    {"IPv6", "2001:db8::7", "20010db8000000000000000000000007"},
	    {"IPv6 loopback", "::1", "00000000000000000000000000000001"},
	    {"no address", "", ""},
	    {"not an address", "localhost", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(qrvn::address_hex(c.ip), c.expected);
	}
}

// Values come from the client, so a CR or LF left in one would end the USER line and let the rest
// pass as another command. The real name loses control bytes but keeps spaces and punctuation; the
// username also loses spaces, brackets, colons and percent signs.
TEST(Gateway, TemplatesExpandWithoutLettingTheClientChangeTheLine)
{
	// The order is the address in hex for %i, the nick for %n and the host for %h.
	const qrvn::TemplateValues plain{"7f000001", "n1", "host.example.net"};
	struct Case {
		const char *name;
		const char *tmpl;
		qrvn::TemplateValues values;
		const char *username;
		const char *realname;
	};
	// When filtering leaves no username, as with "[]", the hex address takes its place. The NUL
	// row gives its length of 5 explicitly, since a string built from the bare literal would end
	// at the NUL and never reach the escape byte.
	const Case cases[] = {
	    {"each escape", "%i.%n.%h", plain, "7f000001.n1.host.example.net", "7f000001.n1.host.example.net"},
	    {"a literal percent", "%%%n", plain, "n1", "%n1"},
	    {"text around", "web-%i", plain, "web-7f000001", "web-7f000001"},
	    {"nick characters a username does not take", "%n", {"7f000001", "N[1]^{x}|", "h"}, "N1x", "N[1]^{x}|"},
	    {"a space and line ends in a value", "%n", {"7f000001", "a b\r\nQUIT :x", "h"}, "abQUITx", "a bQUIT :x"},
	    {"a NUL and control bytes in a value", "%h", {"7f000001", "n", std::string("h\0\x1b[m", 5)}, "hm", "h[m"},
	    {"an IPv6 host", "%h", {"20010db8000000000000000000000007", "n", "2001:db8::7"}, "2001db87", "2001:db8::7"},
	    {"nothing left: the address in hex", "%n", {"7f000001", "[]", "h"}, "7f000001", "[]"},
	    {"a long value is cut", "%h", {"7f", "n", std::string(400, 'h')}, "", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string user = qrvn::expand_username(c.tmpl, c.values);
		std::string real = qrvn::expand_realname(c.tmpl, c.values);
		// The long-value row is recognised by its 400-byte host and checked here: the username is
		// cut at 64 bytes and the real name at 300. The row's own expected strings are not
		// compared.
		if (c.values.host.size() == 400) {
			EXPECT_EQ(user, std::string(64, 'h'));
			EXPECT_EQ(real, std::string(300, 'h'));
			continue;
		}
		EXPECT_EQ(user, c.username);
		EXPECT_EQ(real, c.realname);
	}
}

// Only parameters 0 and 3 are replaced, each only if its template is set; the prefix, the
// command's case and the middle parameters stay. A rewritten line puts ':' before the real name,
// so "Real" becomes ":Real" even when only the username changes. With fewer than four parameters
// the line is returned unchanged.
TEST(Gateway, UserLineWithTheGatewaysTemplates)
{
	qrvn::GatewaySettings both;
	both.username = "w%i";
	both.realname = "%n via web";
	qrvn::GatewaySettings user_only;
	user_only.username = "w%i";
	qrvn::GatewaySettings real_only;
	real_only.realname = "%n via web";
	const qrvn::GatewaySettings none;
	const qrvn::TemplateValues values{"7f000001", "n1", "127.0.0.1"};
	struct Case {
		const char *name;
		const qrvn::GatewaySettings *gw;
		const char *line;
		const char *expected;
	};
	const Case cases[] = {
	    {"both templates", &both, "USER u 0 * :Real Name", "USER w7f000001 0 * :n1 via web"},
	    {"the username only", &user_only, "USER u 0 * :Real Name", "USER w7f000001 0 * :Real Name"},
	    {"the real name only", &real_only, "USER u 8 * :Real Name", "USER u 8 * :n1 via web"},
	    {"no template", &none, "USER u 0 * :Real Name", "USER u 0 * :Real Name"},
	    {"a real name without ':'", &user_only, "USER u 0 * Real", "USER w7f000001 0 * :Real"},
	    {"tags, source and case kept", &both, "@t=1 :n1 user u 0 * :R", "@t=1 :n1 user w7f000001 0 * :n1 via web"},
	    {"too few parameters: as it is", &both, "USER u 0 *", "USER u 0 *"},
	    {"an empty real name", &user_only, "USER u 0 * :", "USER w7f000001 0 * :"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(qrvn::user_line(c.line, *c.gw, values), c.expected);
	}
}

} // namespace
