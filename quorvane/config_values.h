// The value parsers of the directive table: one small function per kind of value a directive takes.
#ifndef QUORVANE_CONFIG_VALUES_H
#define QUORVANE_CONFIG_VALUES_H

#include <span>
#include <string>
#include <vector>

namespace qrvn
{

struct EnumName {
	const char *name;
	int value;
};

/* What a directive allows: its path as messages name it, the bounds of a number or of a text's length, and the
 * names of an enumeration or a list. */
struct ValueRule {
	const char *path;
	long long min;
	long long max;
	std::span<const EnumName> names = {};
};

/* A parsed value: the text as written, its number (also yes/no, an enumeration or a flag), or the names listed. */
struct Value {
	long long number = 0;
	std::string text;
	std::vector<std::string> list;
};

/* Each parser reads raw (null: written without a value) by the rule into v. The result is "" when the value is
 * good, else the message why it is refused, without file and line. */
using ValueParser = std::string (*)(const ValueRule &rule, const char *raw, Value &v);

std::string parse_text(const ValueRule &rule, const char *raw, Value &v);        /* at most max characters */
std::string parse_server_name(const ValueRule &rule, const char *raw, Value &v); /* a host name with a dot */
std::string parse_integer(const ValueRule &rule, const char *raw, Value &v);     /* decimal, min to max */
std::string parse_size(const ValueRule &rule, const char *raw, Value &v);    /* bytes, k/m/g for 1024^n, min to max */
std::string parse_yes_no(const ValueRule &rule, const char *raw, Value &v);  /* yes 1, no 0 */
std::string parse_enum(const ValueRule &rule, const char *raw, Value &v);    /* the value of a listed name */
std::string parse_address(const ValueRule &rule, const char *raw, Value &v); /* "*" or an IPv4/IPv6 address */
std::string parse_url(const ValueRule &rule, const char *raw, Value &v);     /* http:// or https:// */
std::string parse_module_name(const ValueRule &rule, const char *raw, Value &v);  /* a file name in the module dir */
std::string parse_charset_list(const ValueRule &rule, const char *raw, Value &v); /* listed names, spaces or commas */
std::string parse_capability_list(const ValueRule &rule, const char *raw, Value &v); /* the same, of capabilities */
std::string parse_host(const ValueRule &rule, const char *raw, Value &v); /* a host name or an IPv4/IPv6 address */
std::string parse_word(const ValueRule &rule, const char *raw,
                       Value &v); /* one IRC parameter: no space, no ':' first */
std::string parse_flag(const ValueRule &rule, const char *raw, Value &v); /* written without a value: 1 */
std::string parse_ip(const ValueRule &rule, const char *raw, Value &v);   /* an IPv4 or IPv6 address */
/* A gateway's USER line templates: a username of letters, digits, '-', '_', '.', '~' and %i, %n and %h; a real
 * name of text without control characters, with those escapes and %%. */
std::string parse_username_template(const ValueRule &rule, const char *raw, Value &v);
std::string parse_realname_template(const ValueRule &rule, const char *raw, Value &v);
std::string parse_password_hash(const ValueRule &rule, const char *raw, Value &v);  /* quorvane --mkpasswd's output */
std::string parse_user_host_mask(const ValueRule &rule, const char *raw, Value &v); /* user@host, * and ? */
std::string parse_cidr(const ValueRule &rule, const char *raw, Value &v); /* an IPv4/IPv6 address or CIDR block */

/* How the reference of the directives names a parser's kind of value and what it allows. Range: "MIN to MAX" for
 * a number, "MIN to MAX bytes" for a size, "MIN to MAX characters" for a text, the names for an enumeration or a
 * list, "yes, no", or "" for a flag. Kind "" for a parser this table does not know. */
struct KindText {
	std::string kind;
	std::string range;
};
KindText kind_text(ValueParser parse, const ValueRule &rule);

/* The entry of names called word, or null. */
const EnumName *find_name(std::span<const EnumName> names, std::string_view word);

} // namespace qrvn

#endif
