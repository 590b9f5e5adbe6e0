// The gateway's reading of single IRC lines: a line's command and parameters, and the nick a line gives a client.
#include "quorvane/gateway.h"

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

} // namespace qrvn
