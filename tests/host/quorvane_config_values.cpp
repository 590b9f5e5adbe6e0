// Tests of the value parsers that the directive table reaches: each kind of value, good and refused.
#include "quorvane/config_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using qrvn::EnumName;
using qrvn::Value;
using qrvn::ValueParser;
using qrvn::ValueRule;

// The values have a gap on purpose: "blue" is the third entry but stands for 7, so a parser that
// gave back the position 2 instead of the paired value would fail. The order counts too, because
// refusals name the entries in table order, "red, green, blue".
constexpr EnumName COLOURS[] = {{"red", 0}, {"green", 1}, {"blue", 7}};
// Written as a long long so that it has the type of the number it is compared with. It comes to
// 1073741824, the figure spelled out in the range refusals below, so changing it means changing
// those texts as well.
constexpr long long GIB = 1LL << 30;

// One row of the table: a parser, the rule it is given and the raw text, with what must come back.
// The rule's first member is the directive name that the refusal texts begin with or mention. A
// null raw stands for a directive written without a value, as in the "flag" row. In a refused row
// the number is only a filler and is not compared; in a good row of a kind that yields no number
// it must be 0, and it is compared.
struct Case {
	const char *name;
	ValueParser parse;
	ValueRule rule;
	const char *raw;
	std::string refused; /* "" when the value is good */
	long long number;    /* the number a good value gives */
	std::vector<std::string> list = {};
};

// All parsers share one signature, so a single loop can drive them through a function pointer.
// Each returns an empty string when it accepts the value and the full message when it refuses. A
// new kind of value needs only new rows here, at best one on each side of every limit it has.
TEST(ConfigValues, ParseOrRefuseEachKindOfValue)
{
	// Both ends are inclusive: "1k" gives 1024 and passes while "1023" is refused, and "1g" passes
	// while 1073741825 is refused. The limits apply to the size after its suffix is multiplied
	// out, not to the digits as written.
	const ValueRule size{"c::size", 1024, GIB};
	// With a lowest value of 1, "0" is a well-formed number that is out of range, whereas "-1" is
	// refused as not being a number at all, since a sign is not accepted.
	const ValueRule count{"c::count", 1, 86400};
	// For text the two limits are lengths in characters, not values: "abcde" has five and passes,
	// "abcdef" has six and is refused.
	const ValueRule text{"c::text", 1, 5};
	// This rule serves two parsers. parse_enum takes one name and gives its number, while
	// parse_charset_list takes the same names as its known character sets and gives back a list of
	// names.
	const ValueRule enumeration{"c::colour", 0, 7, COLOURS};
	// The wrapping sizes are picked so that an unchecked product would look valid: 17592186044417
	// is 2^44 + 1, and times 2^20 that is 2^64 + 2^20, which wraps to 1048576, well inside the
	// range. The 17-digit kilobyte row wraps to 1024 likewise, but must get the format message,
	// not the range one. The rows for an empty host and an empty word set the lowest length to 0,
	// so that the refusal comes from the check of the form and not from a length limit.
	const Case cases[] = {
	    {"plain size", qrvn::parse_size, size, "3000000", "", 3000000},
	    {"kilobytes", qrvn::parse_size, size, "8k", "", 8 * 1024},
	    {"megabytes, capital suffix", qrvn::parse_size, size, "2M", "", 2 << 20},
	    {"one gigabyte is the top", qrvn::parse_size, size, "1g", "", GIB},
	    {"lowest size", qrvn::parse_size, size, "1k", "", 1024},
	    {"one below the lowest", qrvn::parse_size, size, "1023",
	     "c::size is out of range: must be from 1024 to 1073741824, not '1023'", 0},
	    {"one above the top", qrvn::parse_size, size, "1073741825",
	     "c::size is out of range: must be from 1024 to 1073741824, not '1073741825'", 0},
	    {"megabytes that wrap a 64-bit product to 1m", qrvn::parse_size, size, "17592186044417m",
	     "c::size is out of range: must be from 1024 to 1073741824, not '17592186044417m'", 0},
	    {"gigabytes that wrap a 64-bit product to 1g", qrvn::parse_size, size, "17179869185g",
	     "c::size is out of range: must be from 1024 to 1073741824, not '17179869185g'", 0},
	    {"kilobytes that wrap to 1k", qrvn::parse_size, size, "18014398509481985k",
	     "c::size must be a size in bytes (k, m and g may follow), not '18014398509481985k'", 0},
	    {"suffix alone", qrvn::parse_size, size, "k",
	     "c::size must be a size in bytes (k, m and g may follow), not 'k'", 0},
	    {"two suffixes", qrvn::parse_size, size, "1kk",
	     "c::size must be a size in bytes (k, m and g may follow), not '1kk'", 0},
	    {"sign", qrvn::parse_size, size, "+2k",
	     "c::size must be a size in bytes (k, m and g may follow), not '+2k'", 0},
	    {"leading zeros", qrvn::parse_size, size, "0002k", "", 2048},
	    {"number", qrvn::parse_integer, count, "90", "", 90},
	    {"number at the top", qrvn::parse_integer, count, "86400", "", 86400},
	    {"number above the top", qrvn::parse_integer, count, "86401",
	     "c::count is out of range: must be from 1 to 86400, not '86401'", 0},
	    {"number of zero below one", qrvn::parse_integer, count, "0",
	     "c::count is out of range: must be from 1 to 86400, not '0'", 0},
	    {"a suffix is no number", qrvn::parse_integer, count, "1k", "c::count must be a number, not '1k'", 0},
	    {"negative number", qrvn::parse_integer, count, "-1", "c::count must be a number, not '-1'", 0},
	    {"twenty digits", qrvn::parse_integer, count, "99999999999999999999",
	     "c::count must be a number, not '99999999999999999999'", 0},
	    {"yes", qrvn::parse_yes_no, {"c::on", 0, 1}, "yes", "", 1},
	    {"no", qrvn::parse_yes_no, {"c::on", 0, 1}, "no", "", 0},
	    {"Yes in capitals",
	     qrvn::parse_yes_no,
	     {"c::on", 0, 1},
	     "Yes",
	     "c::on must be 'yes' or 'no', not 'Yes'",
	     0},
	    {"listed name", qrvn::parse_enum, enumeration, "blue", "", 7},
	    {"unlisted name", qrvn::parse_enum, enumeration, "pink",
	     "c::colour must be one of red, green, blue, not 'pink'", 0},
	    {"text at its longest", qrvn::parse_text, text, "abcde", "", 0},
	    {"text too long", qrvn::parse_text, text, "abcdef", "c::text is too long (at most 5 characters)", 0},
	    {"any address", qrvn::parse_address, {"c::ip", 1, 64}, "*", "", 0},
	    {"IPv6 address", qrvn::parse_address, {"c::ip", 1, 64}, "::1", "", 0},
	    {"IPv4 address", qrvn::parse_address, {"c::ip", 1, 64}, "127.0.0.1", "", 0},
	    {"short IPv4 address",
	     qrvn::parse_address,
	     {"c::ip", 1, 64},
	     "127.0.1",
	     "c::ip must be '*' or an IPv4 or IPv6 address, not '127.0.1'",
	     0},
	    {"host name", qrvn::parse_server_name, {"c::name", 1, 63}, "irc.example.net", "", 0},
	    {"host name without a dot",
	     qrvn::parse_server_name,
	     {"c::name", 1, 63},
	     "irc",
	     "c::name must be a host name such as irc.example.net, not 'irc'",
	     0},
	    {"upstream host name", qrvn::parse_host, {"c::host", 1, 253}, "irc-1.example.net", "", 0},
	    {"upstream host without a dot", qrvn::parse_host, {"c::host", 1, 253}, "localhost", "", 0},
	    {"upstream IPv6 address", qrvn::parse_host, {"c::host", 1, 253}, "2001:db8::1", "", 0},
	    {"upstream host ending in a dot",
	     qrvn::parse_host,
	     {"c::host", 1, 253},
	     "irc.example.",
	     "c::host must be a host name such as irc.example.net or an address, not 'irc.example.'",
	     0},
	    {"upstream host starting with '-'",
	     qrvn::parse_host,
	     {"c::host", 1, 253},
	     "-irc",
	     "c::host must be a host name such as irc.example.net or an address, not '-irc'",
	     0},
	    {"upstream host with a colon that is no address",
	     qrvn::parse_host,
	     {"c::host", 1, 253},
	     "irc:6667",
	     "c::host must be a host name such as irc.example.net or an address, not 'irc:6667'",
	     0},
	    {"upstream host too long",
	     qrvn::parse_host,
	     {"c::host", 1, 5},
	     "abc.def",
	     "c::host is too long (at most 5 characters)",
	     0},
	    {"empty upstream host",
	     qrvn::parse_host,
	     {"c::host", 0, 253},
	     "",
	     "c::host must be a host name such as irc.example.net or an address, not ''",
	     0},
	    {"word", qrvn::parse_word, {"c::word", 1, 100}, "s3cr3t!#", "", 0},
	    {"empty word",
	     qrvn::parse_word,
	     {"c::word", 0, 100},
	     "",
	     "c::word must be one word without spaces or control characters, not starting with ':', not ''",
	     0},
	    {"word with a space",
	     qrvn::parse_word,
	     {"c::word", 1, 100},
	     "a b",
	     "c::word must be one word without spaces or control characters, not starting with ':', not 'a b'",
	     0},
	    {"word with a line break",
	     qrvn::parse_word,
	     {"c::word", 1, 100},
	     "a\r\nQUIT",
	     "c::word must be one word without spaces or control characters, not starting with ':', not 'a\r\nQUIT'",
	     0},
	    {"word starting with ':'",
	     qrvn::parse_word,
	     {"c::word", 1, 100},
	     ":a",
	     "c::word must be one word without spaces or control characters, not starting with ':', not ':a'",
	     0},
	    {"word with ':' inside", qrvn::parse_word, {"c::word", 1, 100}, "a:b", "", 0},
	    {"bind address IPv4", qrvn::parse_ip, {"c::bind", 1, 45}, "192.0.2.1", "", 0},
	    {"bind address IPv6", qrvn::parse_ip, {"c::bind", 1, 45}, "2001:db8::1", "", 0},
	    {"bind address '*'",
	     qrvn::parse_ip,
	     {"c::bind", 1, 45},
	     "*",
	     "c::bind must be an IPv4 or IPv6 address, not '*'",
	     0},
	    {"bind address as a name",
	     qrvn::parse_ip,
	     {"c::bind", 1, 45},
	     "localhost",
	     "c::bind must be an IPv4 or IPv6 address, not 'localhost'",
	     0},
	    {"username template", qrvn::parse_username_template, {"c::user", 1, 32}, "~web-%i.%n_%h", "", 0},
	    {"username template with a percent sign",
	     qrvn::parse_username_template,
	     {"c::user", 1, 32},
	     "a%%",
	     "c::user must be letters, digits, '-', '_', '.', '~' and the escapes %i, %n and %h, not 'a%%'",
	     0},
	    {"username template with a space",
	     qrvn::parse_username_template,
	     {"c::user", 1, 32},
	     "a b",
	     "c::user must be letters, digits, '-', '_', '.', '~' and the escapes %i, %n and %h, not 'a b'",
	     0},
	    {"username template with ':'",
	     qrvn::parse_username_template,
	     {"c::user", 1, 32},
	     ":%i",
	     "c::user must be letters, digits, '-', '_', '.', '~' and the escapes %i, %n and %h, not ':%i'",
	     0},
	    {"username template with an unknown escape",
	     qrvn::parse_username_template,
	     {"c::user", 1, 32},
	     "%x",
	     "c::user must be letters, digits, '-', '_', '.', '~' and the escapes %i, %n and %h, not '%x'",
	     0},
	    {"username template ending in '%'",
	     qrvn::parse_username_template,
	     {"c::user", 1, 32},
	     "w%",
	     "c::user must be letters, digits, '-', '_', '.', '~' and the escapes %i, %n and %h, not 'w%'",
	     0},
	    {"real name template", qrvn::parse_realname_template, {"c::real", 1, 100}, "%n (web: %h, 100%%)", "", 0},
	    {"real name template with a line end",
	     qrvn::parse_realname_template,
	     {"c::real", 1, 100},
	     "a\r\nQUIT",
	     "c::real must be text without control characters, with the escapes %i, %n, %h and %%, not 'a\r\nQUIT'",
	     0},
	    {"real name template with an unknown escape",
	     qrvn::parse_realname_template,
	     {"c::real", 1, 100},
	     "%s",
	     "c::real must be text without control characters, with the escapes %i, %n, %h and %%, not '%s'",
	     0},
	    {"https URL", qrvn::parse_url, {"c::url", 1, 1024}, "https://example.net/", "", 0},
	    {"URL with a line break",
	     qrvn::parse_url,
	     {"c::url", 1, 1024},
	     "https://a/\r\nX: y",
	     "c::url must be an http:// or https:// URL without spaces or control characters, not 'https://a/\r\nX: y'",
	     0},
	    {"module name", qrvn::parse_module_name, {"loadmodule", 1, 64}, "web-redir_2", "", 0},
	    {"module path",
	     qrvn::parse_module_name,
	     {"loadmodule", 1, 64},
	     "../x",
	     "loadmodule must be a module name of letters, digits, '-' and '_', not '../x'",
	     0},
	    {"list with repeats", qrvn::parse_charset_list, enumeration, "red, blue red", "", 0, {"red", "blue"}},
	    {"list with an unknown name", qrvn::parse_charset_list, enumeration, "red pink",
	     "unknown character set 'pink' in c::colour (known: red, green, blue)", 0},
	    {"list of separators", qrvn::parse_charset_list, enumeration, " , ", "c::colour lists no character set", 0},
	    {"flag", qrvn::parse_flag, {"c::tls", 0, 1}, nullptr, "", 1},
	    {"flag with a value", qrvn::parse_flag, {"c::tls", 0, 1}, "yes", "c::tls takes no value (not 'yes')", 0},
	};
	for (const Case &c : cases) {
		// The checks below do not stop the test on failure, so the remaining rows still run; the
		// row's name in the trace tells which one failed.
		SCOPED_TRACE(c.name);
		// A new value for each row, so that a number or list left by an earlier row cannot make a
		// later one pass or fail.
		Value v;
		// The whole message is compared, including the raw text it quotes, so any rewording in a
		// parser has to be made in the table too.
		EXPECT_EQ(c.parse(c.rule, c.raw, v), c.refused);
		// After a refusal nothing is asked of the value, so a parser may leave it partly filled.
		if (!c.refused.empty())
			continue;
		EXPECT_EQ(v.number, c.number);
		// Repeats are dropped and the first appearance sets the order: "red, blue red" gives red,
		// blue. For every other kind the list must stay empty.
		EXPECT_EQ(v.list, c.list);
		// The text stays as it was written even when it was converted: "8k" gives the number 8192
		// and still the text "8k". A flag without a value has a null raw, which cannot be compared
		// as a string.
		if (c.raw) {
			EXPECT_EQ(v.text, c.raw);
		}
	}
}

} // namespace
