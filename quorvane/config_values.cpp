// The value parsers of the directive table: numbers with suffix and range, yes/no, texts, addresses, enumerations.
#include "quorvane/config_values.h"

#include "host/quorvane.h"
#include "quorvane/proxy.h"
#include "quorvane/util/passwd.h"

#include <string_view>

namespace qrvn
{
namespace
{

constexpr long long KIB = 1024;

std::string quoted(std::string_view text)
{
	return "'" + std::string(text) + "'";
}

std::string too_long(const ValueRule &rule)
{
	return std::string(rule.path) + " is too long (at most " + std::to_string(rule.max) + " characters)";
}

std::string names_of(std::span<const EnumName> names)
{
	std::string out;
	for (const EnumName &n : names)
		out += (out.empty() ? "" : ", ") + std::string(n.name);
	return out;
}

/* The power of 1024 that a size's last letter stands for, which is then cut off; 1 without one. */
long long take_size_suffix(std::string_view &text)
{
	if (text.empty())
		return 1;
	long long multiplier = 1;
	switch (text.back()) {
	case 'k':
	case 'K':
		multiplier = KIB;
		break;
	case 'm':
	case 'M':
		multiplier = KIB * KIB;
		break;
	case 'g':
	case 'G':
		multiplier = KIB * KIB * KIB;
		break;
	default:
		return 1;
	}
	text.remove_suffix(1);
	return multiplier;
}

/* Digits beyond this are no number anyone means (and are reported as such); below it the digits always fit. */
constexpr long long DIGITS_LIMIT = 1LL << 50;

std::string parse_number(const ValueRule &rule, const char *raw, Value &v, bool size_suffix)
{
	std::string_view text = raw ? raw : "";
	const long long multiplier = size_suffix ? take_size_suffix(text) : 1;
	const char *what = size_suffix ? "a size in bytes (k, m and g may follow)" : "a number";
	const std::string not_a_number =
	    std::string(rule.path) + " must be " + what + ", not " + quoted(raw ? raw : "");
	if (text.empty())
		return not_a_number;
	long long n = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return not_a_number;
		n = n * 10 + (c - '0');
		if (n > DIGITS_LIMIT)
			return not_a_number;
	}
	/* Compared before multiplying, so that no suffix can make the product wrap. */
	if (n > rule.max / multiplier || n * multiplier < rule.min)
		return std::string(rule.path) + " is out of range: must be from " + std::to_string(rule.min) + " to " +
		       std::to_string(rule.max) + ", not " + quoted(raw);
	v.text = raw;
	v.number = n * multiplier;
	return "";
}

/* The name prefixes every message the server sends, so a space in it would break every line; the dot
 * tells a server name from a nick. */
bool is_server_name(std::string_view text)
{
	bool dot = false;
	for (char c : text) {
		bool ok =
		    (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
		if (!ok)
			return false;
		dot |= c == '.';
	}
	return dot && text.front() != '.' && text.back() != '.';
}

/* Letters, digits, '-' and '.' in labels that neither start nor end with a dot (RFC 1123), or an address. */
bool is_host(std::string_view text)
{
	if (is_valid_ip(std::string(text).c_str()))
		return true;
	for (char c : text) {
		bool ok =
		    (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
		if (!ok)
			return false;
	}
	return !text.empty() && text.front() != '.' && text.back() != '.' && text.front() != '-' &&
	       text.find("..") == std::string_view::npos;
}

/* The value goes into the middle of an IRC line: a space would split it, a ':' first would end the parameters. */
bool is_word(std::string_view text)
{
	for (char c : text)
		if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
			return false;
	return !text.empty() && text.front() != ':';
}

/* Whether every '%' of a USER line template starts one of the escapes: i the client's address in hex, n its nick,
 * h its host, and in a real name % for '%' itself, which no username may hold. */
bool template_escapes_known(std::string_view text, std::string_view escapes)
{
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] != '%')
			continue;
		if (++i == text.size() || escapes.find(text[i]) == std::string_view::npos)
			return false;
	}
	return true;
}

/* A username goes into the middle of the USER line as one word, and servers allow few characters in it. */
bool is_username_template(std::string_view text)
{
	for (char c : text) {
		bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
		          c == '_' || c == '.' || c == '~' || c == '%';
		if (!ok)
			return false;
	}
	return template_escapes_known(text, "inh");
}

/* A real name is the USER line's last parameter: spaces are fine, a line end or other control character is not. */
bool is_realname_template(std::string_view text)
{
	for (char c : text)
		if (static_cast<unsigned char>(c) < ' ' || c == 0x7f)
			return false;
	return template_escapes_known(text, "inh%");
}

bool is_url(std::string_view text)
{
	/* The URL goes verbatim into an HTTP header: a CR or LF in it would let the file write headers. */
	for (char c : text)
		if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
			return false;
	for (std::string_view scheme : {"http://", "https://"})
		if (text.size() > scheme.size() && text.substr(0, scheme.size()) == scheme)
			return true;
	return false;
}

bool is_module_name(std::string_view text)
{
	/* The name picks a file in the module directory; no path may lead outside it. */
	for (char c : text) {
		bool ok =
		    (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
		if (!ok)
			return false;
	}
	return true;
}

/* A text of at most max characters that ok accepts; else "PATH must be WHAT, not 'TEXT'". */
std::string parse_checked(const ValueRule &rule, const char *raw, Value &v, bool (*ok)(std::string_view),
                          const char *what)
{
	v.text = raw ? raw : "";
	if (static_cast<long long>(v.text.size()) > rule.max)
		return too_long(rule);
	if (!ok(v.text))
		return std::string(rule.path) + " must be " + what + ", not " + quoted(v.text);
	return "";
}

} // namespace

const EnumName *find_name(std::span<const EnumName> names, std::string_view word)
{
	for (const EnumName &n : names)
		if (word == n.name)
			return &n;
	return nullptr;
}

std::string parse_text(const ValueRule &rule, const char *raw, Value &v)
{
	v.text = raw ? raw : "";
	if (static_cast<long long>(v.text.size()) > rule.max)
		return too_long(rule);
	return "";
}

std::string parse_server_name(const ValueRule &rule, const char *raw, Value &v)
{
	return parse_checked(rule, raw, v, is_server_name, "a host name such as irc.example.net");
}

std::string parse_integer(const ValueRule &rule, const char *raw, Value &v)
{
	return parse_number(rule, raw, v, false);
}

std::string parse_size(const ValueRule &rule, const char *raw, Value &v)
{
	return parse_number(rule, raw, v, true);
}

std::string parse_yes_no(const ValueRule &rule, const char *raw, Value &v)
{
	v.text = raw ? raw : "";
	if (v.text != "yes" && v.text != "no")
		return std::string(rule.path) + " must be 'yes' or 'no', not " + quoted(v.text);
	v.number = v.text == "yes";
	return "";
}

std::string parse_enum(const ValueRule &rule, const char *raw, Value &v)
{
	v.text = raw ? raw : "";
	const EnumName *n = find_name(rule.names, v.text);
	if (!n)
		return std::string(rule.path) + " must be one of " + names_of(rule.names) + ", not " + quoted(v.text);
	v.number = n->value;
	return "";
}

std::string parse_address(const ValueRule &rule, const char *raw, Value &v)
{
	v.text = raw ? raw : "";
	if (v.text != "*" && !is_valid_ip(v.text.c_str()))
		return std::string(rule.path) + " must be '*' or an IPv4 or IPv6 address, not " + quoted(v.text);
	return "";
}

std::string parse_cidr(const ValueRule &rule, const char *raw, Value &v)
{
	v.text = raw ? raw : "";
	if (static_cast<long long>(v.text.size()) > rule.max || !proxy_valid_cidr(v.text))
		return std::string(rule.path) + " must be an IPv4 or IPv6 address or a CIDR block (10.0.0.0/8), not " +
		       quoted(v.text);
	return "";
}

std::string parse_url(const ValueRule &rule, const char *raw, Value &v)
{
	return parse_checked(rule, raw, v, is_url, "an http:// or https:// URL without spaces or control characters");
}

std::string parse_module_name(const ValueRule &rule, const char *raw, Value &v)
{
	v.text = raw ? raw : "";
	if (static_cast<long long>(v.text.size()) > rule.max || !is_module_name(v.text))
		return std::string(rule.path) + " must be a module name of letters, digits, '-' and '_', not " +
		       quoted(v.text);
	return "";
}

/* Names of rule.names separated by spaces or commas, each once; what: what one name names. */
static std::string parse_listed(const ValueRule &rule, const char *raw, Value &v, const std::string &what)
{
	v.text = raw ? raw : "";
	std::string_view rest = v.text;
	while (!rest.empty()) {
		size_t start = rest.find_first_not_of(" ,");
		if (start == std::string_view::npos)
			break;
		rest.remove_prefix(start);
		std::string_view word = rest.substr(0, rest.find_first_of(" ,"));
		rest.remove_prefix(word.size());
		if (!find_name(rule.names, word))
			return "unknown " + what + " '" + std::string(word) + "' in " + rule.path +
			       " (known: " + names_of(rule.names) + ")";
		bool seen = false;
		for (const std::string &s : v.list)
			seen |= s == word;
		if (!seen)
			v.list.emplace_back(word);
	}
	if (v.list.empty())
		return std::string(rule.path) + " lists no " + what;
	return "";
}

std::string parse_charset_list(const ValueRule &rule, const char *raw, Value &v)
{
	return parse_listed(rule, raw, v, "character set");
}

std::string parse_capability_list(const ValueRule &rule, const char *raw, Value &v)
{
	return parse_listed(rule, raw, v, "capability");
}

std::string parse_host(const ValueRule &rule, const char *raw, Value &v)
{
	return parse_checked(rule, raw, v, is_host, "a host name such as irc.example.net or an address");
}

std::string parse_word(const ValueRule &rule, const char *raw, Value &v)
{
	return parse_checked(rule, raw, v, is_word,
	                     "one word without spaces or control characters, not starting with ':'");
}

std::string parse_ip(const ValueRule &rule, const char *raw, Value &v)
{
	v.text = raw ? raw : "";
	if (!is_valid_ip(v.text.c_str()))
		return std::string(rule.path) + " must be an IPv4 or IPv6 address, not " + quoted(v.text);
	return "";
}

std::string parse_username_template(const ValueRule &rule, const char *raw, Value &v)
{
	return parse_checked(rule, raw, v, is_username_template,
	                     "letters, digits, '-', '_', '.', '~' and the escapes %i, %n and %h");
}

std::string parse_realname_template(const ValueRule &rule, const char *raw, Value &v)
{
	return parse_checked(rule, raw, v, is_realname_template,
	                     "text without control characters, with the escapes %i, %n, %h and %%");
}

std::string parse_flag(const ValueRule &rule, const char *raw, Value &v)
{
	if (raw)
		return std::string(rule.path) + " takes no value (not " + quoted(raw) + ")";
	v.number = 1;
	return "";
}

std::string parse_password_hash(const ValueRule &rule, const char *raw, Value &v)
{
	v.text = raw ? raw : "";
	/* The value is never repeated in the message: it may be a clear password written by mistake. */
	if (!passwd_is_hash(v.text))
		return std::string(rule.path) + " must be a hash printed by quorvane --mkpasswd, not a clear password";
	return "";
}

std::string parse_user_host_mask(const ValueRule &rule, const char *raw, Value &v)
{
	v.text = raw ? raw : "";
	if (static_cast<long long>(v.text.size()) > rule.max)
		return too_long(rule);
	size_t at = v.text.find('@');
	bool spaced = v.text.find_first_of(" ,!") != std::string::npos;
	if (at == std::string::npos || at == 0 || at + 1 == v.text.size() ||
	    v.text.find('@', at + 1) != std::string::npos || spaced)
		return std::string(rule.path) + " must be user@host (* and ? match any text), not " + quoted(v.text);
	return "";
}

/* One row per parser: the names the reference gives its kind and the form of its range. */
enum class RangeForm { Number, Bytes, Characters, Names, YesNo, None };
struct KindRow {
	ValueParser parse;
	const char *kind;
	RangeForm form;
};
constexpr KindRow kinds[] = {
    {parse_text, "text", RangeForm::Characters},
    {parse_server_name, "server name", RangeForm::Characters},
    {parse_integer, "number", RangeForm::Number},
    {parse_size, "size (suffix k, m or g)", RangeForm::Bytes},
    {parse_yes_no, "yes/no", RangeForm::YesNo},
    {parse_enum, "one of", RangeForm::Names},
    {parse_address, "* or IP address", RangeForm::Characters},
    {parse_url, "http:// or https:// URL", RangeForm::Characters},
    {parse_module_name, "module name", RangeForm::Characters},
    {parse_charset_list, "character sets", RangeForm::Names},
    {parse_capability_list, "capabilities", RangeForm::Names},
    {parse_host, "host name or IP address", RangeForm::Characters},
    {parse_word, "word", RangeForm::Characters},
    {parse_flag, "flag (no value)", RangeForm::None},
    {parse_ip, "IP address", RangeForm::Characters},
    {parse_username_template, "username template", RangeForm::Characters},
    {parse_realname_template, "real name template", RangeForm::Characters},
    {parse_password_hash, "hash printed by quorvane --mkpasswd", RangeForm::None},
    {parse_user_host_mask, "user@host mask", RangeForm::Characters},
    {parse_cidr, "IP address or CIDR block", RangeForm::Characters},
};

KindText kind_text(ValueParser parse, const ValueRule &rule)
{
	const std::string span = std::to_string(rule.min) + " to " + std::to_string(rule.max);
	for (const KindRow &k : kinds) {
		if (k.parse != parse)
			continue;
		switch (k.form) {
		case RangeForm::Number:
			return {k.kind, span};
		case RangeForm::Bytes:
			return {k.kind, span + " bytes"};
		case RangeForm::Characters:
			return {k.kind, span + " characters"};
		case RangeForm::Names:
			return {k.kind, names_of(rule.names)};
		case RangeForm::YesNo:
			return {k.kind, "yes, no"};
		case RangeForm::None:
			return {k.kind, ""};
		}
	}
	return {"", ""};
}

} // namespace qrvn
