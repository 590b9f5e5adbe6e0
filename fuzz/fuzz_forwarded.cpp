// Fuzz target: the Forwarded header parser (RFC 7239) and the proxy address comparison.
#include "fuzz/harness.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

namespace
{

constexpr size_t NAME_MAX_BYTES = 20;  // longer pair names cannot be "for" or "proto" anyway
constexpr size_t VALUE_MAX_BYTES = 48; // the longest address text with brackets and a port fits
// 48 characters of address text and the terminating NUL.
constexpr size_t IP_FIELD = 49;
constexpr size_t IPV6_BYTES = 16;

struct Parsed {
	int secure = 0;
	std::string ip;
};

/* An independent reading of the header: names, values, quotes and the three separators. */
Parsed reference_parse(const std::string &header)
{
	enum class State { Name, Value, Quoted } state = State::Name;
	Parsed out;
	std::string name;
	std::string value;
	// Pairs are applied as they end, so a later one overrides an earlier one:
	// "proto=https;proto=http" leaves secure at 0. A proto value other than the two changes
	// nothing, and "proto=https;proto=x" stays at 1.
	auto pair = [&]() {
		if (!strcasecmp(name.c_str(), "for")) {
			out.ip = value;
		} else if (!strcasecmp(name.c_str(), "proto")) {
			if (!strcasecmp(value.c_str(), "https"))
				out.secure = 1;
			else if (!strcasecmp(value.c_str(), "http"))
				out.secure = 0;
		}
		name.clear();
		value.clear();
		state = State::Name;
	};
	auto add = [](std::string &to, char c, size_t limit) {
		// Characters past the limit are dropped and the pair is still used with its shortened
		// text.
		if (to.size() < limit)
			to += c;
	};
	for (char c : header) {
		const bool separator = c == ' ' || c == ',' || c == ';';
		switch (state) {
		case State::Name:
			if (separator)
				name.clear();
			else if (c == '=')
				state = State::Value;
			else
				add(name, c, NAME_MAX_BYTES);
			break;
		case State::Value:
			if (separator)
				pair();
			else if (c == '"')
				state = State::Quoted;
			else
				add(value, c, VALUE_MAX_BYTES);
			break;
		// Separators are plain characters within quotes. The closing quote leads back to Value
		// rather than ending the pair, so "a;b"c reads as a;bc.
		case State::Quoted:
			if (c == '"')
				state = State::Value;
			else
				add(value, c, VALUE_MAX_BYTES);
			break;
		}
	}
	// The end of the header closes an open value, but a pair whose quote was never closed is
	// dropped.
	if (state == State::Value)
		pair();
	return out;
}

// addr must have room for 16 bytes, though an IPv4 address fills only the first 4.
int family_of(const char *ip, unsigned char *addr)
{
	if (inet_pton(AF_INET, ip, addr) == 1)
		return AF_INET;
	if (inet_pton(AF_INET6, ip, addr) == 1)
		return AF_INET6;
	return 0;
}

int reference_compare(const char *a, const char *b)
{
	unsigned char first[IPV6_BYTES];
	unsigned char second[IPV6_BYTES];
	int family = family_of(a, first);
	if (family == AF_INET)
		return inet_pton(AF_INET, b, second) == 1 && memcmp(first, second, 4) == 0;
	if (family == AF_INET6)
		return inet_pton(AF_INET6, b, second) == 1 && memcmp(first, second, IPV6_BYTES) == 0;
	return 0;
}

void check_parse(const std::string &header)
{
	const ForwardedInfo *info = websocket_parse_forwarded_header(header.c_str());
	fuzz::require(info != nullptr, "no parse result");
	fuzz::require(info->secure == 0 || info->secure == 1, "secure neither 0 nor 1");
	fuzz::require(memchr(info->ip, '\0', IP_FIELD) != nullptr, "the address is not NUL-terminated within 49 bytes");
	// The parser gets a C string and stops at the first NUL, so the reference must read the same
	// shortened header.
	const Parsed expected = reference_parse(header.substr(0, strlen(header.c_str())));
	if (expected.ip != info->ip || expected.secure != info->secure)
		fprintf(stderr, "parsed for=%s secure=%d, expected for=%s secure=%d\n", printable(info->ip).c_str(),
		        info->secure, printable(expected.ip).c_str(), expected.secure);
	fuzz::require(expected.ip == info->ip, "the address differs from the last for pair");
	fuzz::require(expected.secure == info->secure, "secure differs from the last proto pair");
}

void check_compare(const char *a, const char *b)
{
	const int result = websocket_ip_compare(a, b);
	fuzz::require(result == 0 || result == 1, "a comparison result other than 0 and 1");
	fuzz::require(result == reference_compare(a, b), "the comparison differs from comparing the addresses");
	unsigned char addr[IPV6_BYTES];
	if (family_of(a, addr))
		fuzz::require(websocket_ip_compare(a, a) == 1, "a valid address unequal to itself");
	unsigned char other[IPV6_BYTES];
	// Two texts that are both no address also get here, with family 0 on each side.
	if (family_of(a, addr) == family_of(b, other))
		fuzz::require(result == websocket_ip_compare(b, a),
		              "the comparison of two addresses of a family not symmetric");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string input(reinterpret_cast<const char *>(data), size);
	check_parse(input);

	/* Two address texts: up to the first NUL, and after it. */
	const size_t cut = input.find('\0');
	// Without a NUL, substr takes the whole input and b becomes the same text, which tries an
	// address against itself.
	const std::string a = input.substr(0, cut);
	const std::string b = cut == std::string::npos ? a : input.substr(cut + 1);
	check_compare(a.c_str(), b.c_str());
	check_compare(b.c_str(), a.c_str());
	const std::string forwarded_ip = websocket_parse_forwarded_header(a.c_str())->ip;
	check_compare(forwarded_ip.c_str(), b.c_str());
	return 0;
}
