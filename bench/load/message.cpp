// The load generator's message format: what a sender puts in a PRIVMSG, and the check of each delivery.
#include "bench/load/message.h"

#include <charconv>

namespace load
{

namespace
{

char pad_char(uint32_t sender, uint64_t seq, size_t i)
{
	return static_cast<char>('a' + (seq * 7 + sender * 3 + i) % 26);
}

bool take_number(std::string_view &s, uint64_t &value)
{
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
	if (ec != std::errc() || end == s.data() || end == s.data() + s.size() || *end != ' ')
		return false;
	s.remove_prefix(static_cast<size_t>(end - s.data()) + 1);
	return true;
}

} // namespace

std::string message_body(uint32_t sender, uint64_t seq, uint64_t sent_ns, size_t pad)
{
	std::string body = std::to_string(sender) + ' ' + std::to_string(seq) + ' ' + std::to_string(sent_ns) + ' ';
	for (size_t i = 0; i < pad; i++)
		body.push_back(pad_char(sender, seq, i));
	return body;
}

std::string_view without_tags(std::string_view line)
{
	if (line.empty() || line[0] != '@')
		return line;
	size_t space = line.find(' ');
	return space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
}

LineKind classify_line(std::string_view line, std::string_view channel, std::string_view nick_prefix, size_t pad,
                       Delivery &out)
{
	if (line.empty() || line[0] != ':')
		return LineKind::other;
	size_t space = line.find(' ');
	if (space == std::string_view::npos)
		return LineKind::other;
	std::string_view source = line.substr(1, space - 1);
	std::string_view rest = line.substr(space + 1);
	if (rest.substr(0, 8) != "PRIVMSG ")
		return LineKind::other;
	rest.remove_prefix(8);
	if (rest.substr(0, channel.size()) != channel || rest.substr(channel.size(), 2) != " :")
		return LineKind::corrupt;
	std::string_view body = rest.substr(channel.size() + 2);

	uint64_t sender = 0;
	if (!take_number(body, sender) || !take_number(body, out.seq) || !take_number(body, out.sent_ns))
		return LineKind::corrupt;
	out.sender = static_cast<uint32_t>(sender);
	if (body.size() != pad)
		return LineKind::corrupt;
	for (size_t i = 0; i < pad; i++)
		if (body[i] != pad_char(out.sender, out.seq, i))
			return LineKind::corrupt;

	std::string nick = std::string(nick_prefix) + std::to_string(sender);
	size_t bang = source.find('!');
	if (source.substr(0, bang) != nick)
		return LineKind::corrupt;
	return LineKind::delivery;
}

} // namespace load
