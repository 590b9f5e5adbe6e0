// The gateway's reading and writing of single IRC lines: commands, parameters, nicks, and the USER line's templates.
#include "quorvane/gateway.h"

#include "quorvane/util/utf8.h"

#include <arpa/inet.h>
#include <strings.h>

namespace qrvn
{

namespace
{

std::string_view skip_spaces(std::string_view text)
{
	text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
	return text;
}

/* The word at the start of text, and text after it and its spaces. */
std::string_view take_word(std::string_view &text)
{
	std::string_view word = text.substr(0, text.find(' '));
	text = skip_spaces(text.substr(word.size()));
	return word;
}

/* The longest username and real name the templates make: servers cut a username to about ten characters and a
 * real name to about fifty, and both share one line of 510 bytes with the client's other parameters. */
constexpr size_t USERNAME_OUT_MAX = 64;
constexpr size_t REALNAME_OUT_MAX = 300;

bool username_char(unsigned char ch)
{
	return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
	       ch == '_' || ch == '.';
}

bool realname_char(unsigned char ch)
{
	return ch >= ' ' && ch != 0x7f;
}

/* The template with its escapes replaced; of a value, only the bytes keep accepts. The template's own text was
 * checked when the configuration was read. */
std::string expand(std::string_view tmpl, const TemplateValues &v, bool (*keep)(unsigned char))
{
	std::string out;
	for (size_t i = 0; i < tmpl.size(); i++) {
		if (tmpl[i] != '%' || i + 1 == tmpl.size()) {
			out += tmpl[i];
			continue;
		}
		char escape = tmpl[++i];
		std::string_view value = "%";
		if (escape == 'i')
			value = v.address_hex;
		else if (escape == 'n')
			value = v.nick;
		else if (escape == 'h')
			value = v.host;
		for (unsigned char ch : value)
			if (keep(ch))
				out += char(ch);
	}
	return out;
}

} // namespace

LineParts line_parts(std::string_view line)
{
	LineParts parts;
	std::string_view rest = skip_spaces(line);
	if (!rest.empty() && rest[0] == '@')
		take_word(rest);
	if (!rest.empty() && rest[0] == ':')
		parts.source = take_word(rest).substr(1);
	parts.prefix = line.substr(0, line.size() - rest.size());
	parts.command = take_word(rest);
	parts.params = rest;
	return parts;
}

std::string_view line_param(std::string_view params, size_t n)
{
	for (size_t i = 0;; i++) {
		params = skip_spaces(params);
		if (params.empty())
			return {};
		if (params[0] == ':')
			return i == n ? params.substr(1) : std::string_view();
		std::string_view word = take_word(params);
		if (i == n)
			return word;
	}
}

std::vector<std::string_view> line_params(std::string_view params)
{
	std::vector<std::string_view> out;
	for (params = skip_spaces(params); !params.empty(); params = skip_spaces(params)) {
		if (params[0] == ':') {
			out.push_back(params.substr(1));
			break;
		}
		out.push_back(take_word(params));
	}
	return out;
}

std::string_view command_of(std::string_view line)
{
	return line_parts(line).command;
}

bool same_word(std::string_view word, std::string_view name)
{
	return word.size() == name.size() && strncasecmp(word.data(), name.data(), name.size()) == 0;
}

bool is_command(std::string_view line, std::string_view name)
{
	return same_word(command_of(line), name);
}

std::string_view source_nick(std::string_view source)
{
	return source.substr(0, source.find_first_of("!@"));
}

bool nick_printable(std::string_view nick)
{
	if (nick.empty() || nick.size() > TRACKED_NICK_MAX)
		return false;
	for (unsigned char ch : nick)
		if (ch <= ' ' || ch == 0x7f || ch == ',' || ch == ':')
			return false;
	return true;
}

std::string address_hex(const std::string &ip)
{
	unsigned char bytes[16];
	static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
	size_t from = 0;
	size_t to = 4;
	if (inet_pton(AF_INET6, ip.c_str(), bytes) == 1) {
		from = memcmp(bytes, mapped, sizeof mapped) == 0 ? 12 : 0;
		to = 16;
	} else if (inet_pton(AF_INET, ip.c_str(), bytes) != 1) {
		return "";
	}
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (size_t i = from; i < to; i++) {
		out += digits[bytes[i] >> 4];
		out += digits[bytes[i] & 0xf];
	}
	return out;
}

std::string expand_username(std::string_view tmpl, const TemplateValues &v)
{
	std::string out = expand(tmpl, v, username_char);
	if (out.empty())
		out = v.address_hex;
	return out.substr(0, USERNAME_OUT_MAX);
}

std::string expand_realname(std::string_view tmpl, const TemplateValues &v)
{
	std::string out = expand(tmpl, v, realname_char);
	out.resize(utf8_cut(out, REALNAME_OUT_MAX));
	return out;
}

std::string user_line(std::string_view line, const GatewaySettings &gw, const TemplateValues &v)
{
	LineParts parts = line_parts(line);
	std::vector<std::string_view> p = line_params(parts.params);
	if (p.size() < 4 || (gw.username.empty() && gw.realname.empty()))
		return std::string(line);
	std::string user = gw.username.empty() ? std::string(p[0]) : expand_username(gw.username, v);
	std::string real = gw.realname.empty() ? std::string(p[3]) : expand_realname(gw.realname, v);
	return std::string(parts.prefix) + std::string(parts.command) + " " + user + " " + std::string(p[1]) + " " +
	       std::string(p[2]) + " :" + real;
}

} // namespace qrvn
