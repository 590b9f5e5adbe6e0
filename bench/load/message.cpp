// The load generator's lines: what a sender puts in a PRIVMSG, the check of each delivery, the members a line shows.
#include "bench/load/message.h"

#include <cctype>
#include <charconv>

namespace load
{

namespace
{

// Builds message bodies that can be checked from their own text, and reads received IRC lines
// back. message_body writes three numbers and a pad computed from two of them; classify_line
// parses the numbers, computes the same pad again through pad_char and compares, so no record of
// sent messages is needed here. members_shown is a separate path that turns JOIN and NAMES lines
// into client numbers. Both readers expect a line without tags, which without_tags provides, and
// both rely on a nick being the prefix followed by the client number.
char pad_char(uint32_t sender, uint64_t seq, size_t i)
{
	return static_cast<char>('a' + (seq * 7 + sender * 3 + i) % 26);
}

// Takes a decimal number and the one space after it off the front of s: "12 34 x" gives 12 and
// leaves "34 x". A sign, an overflow or a missing space fails and leaves s as it was.
bool take_number(std::string_view &s, uint64_t &value)
{
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
	if (ec != std::errc() || end == s.data() || end == s.data() + s.size() || *end != ' ')
		return false;
	s.remove_prefix(static_cast<size_t>(end - s.data()) + 1);
	return true;
}

} // namespace

// With sender 2, seq 5, time 1000 and pad 3 the body is "2 5 1000 pqr": the first letter is 'a' +
// (35 + 6 + 0) % 26 = 'a' + 15.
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
	// A line of tags alone becomes empty, which classify_line reports as other.
	return space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
}

// Checks from the outside in: source, command, target, numbers, pad, then nick. The numbers go
// straight into out, so it may be partly written when the result is corrupt; use it only for a
// delivery.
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
	// The channel must match byte for byte. A PRIVMSG to another target counts as corrupt, not as
	// other.
	if (rest.substr(0, channel.size()) != channel || rest.substr(channel.size(), 2) != " :")
		return LineKind::corrupt;
	std::string_view body = rest.substr(channel.size() + 2);

	uint64_t sender = 0;
	if (!take_number(body, sender) || !take_number(body, out.seq) || !take_number(body, out.sent_ns))
		return LineKind::corrupt;
	out.sender = static_cast<uint32_t>(sender);
	// Must come before the loop, which indexes body up to pad. It also catches bytes cut off or
	// added at the end.
	if (body.size() != pad)
		return LineKind::corrupt;
	for (size_t i = 0; i < pad; i++)
		if (body[i] != pad_char(out.sender, out.seq, i))
			return LineKind::corrupt;

	// Ties the number in the body to the nick in the source, so a message shown under another
	// client's name is corrupt.
	std::string nick = std::string(nick_prefix) + std::to_string(sender);
	size_t bang = source.find('!');
	if (source.substr(0, bang) != nick)
		return LineKind::corrupt;
	return LineKind::delivery;
}

namespace
{

/* The status prefixes a NAMES entry may carry before the nick (with multi-prefix, several). */
constexpr std::string_view STATUS_PREFIXES = "~&@%+!";

// Ignores letter case, unlike the exact comparison in classify_line.
bool same_channel(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++)
		if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
			return false;
	return true;
}

/* The next word of rest, which loses it and the spaces after it; a word from " :" on is the rest of the line. */
std::string_view next_word(std::string_view &rest)
{
	// A leading colon marks the last parameter, which may hold spaces, so all of it is returned
	// without the colon.
	if (!rest.empty() && rest[0] == ':') {
		std::string_view last = rest.substr(1);
		rest = {};
		return last;
	}
	size_t space = rest.find(' ');
	std::string_view word = rest.substr(0, space);
	rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
	while (!rest.empty() && rest[0] == ' ')
		rest.remove_prefix(1);
	return word;
}

/* The client number of a nick the generator gave, or -1. */
int client_number(std::string_view entry, std::string_view nick_prefix, int count)
{
	while (!entry.empty() && STATUS_PREFIXES.find(entry[0]) != std::string_view::npos)
		entry.remove_prefix(1);
	entry = entry.substr(0, entry.find('!'));
	// The bare prefix is refused too, since no number follows it.
	if (entry.substr(0, nick_prefix.size()) != nick_prefix || entry.size() == nick_prefix.size())
		return -1;
	entry.remove_prefix(nick_prefix.size());
	int n = 0;
	auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), n);
	// The digits must reach the end of the nick, so "l5n7x" is not client 7. The range check keeps
	// the result below count.
	if (ec != std::errc() || end != entry.data() + entry.size() || n < 0 || n >= count)
		return -1;
	return n;
}

} // namespace

// For prefix "l5n" and count 2, ":irc 353 l5n0 = #bench :@l5n0 l5n1" gives 0 and 1. Nicks of other
// users are skipped.
std::vector<int> members_shown(std::string_view line, std::string_view channel, std::string_view nick_prefix, int count)
{
	std::vector<int> shown;
	std::string_view rest = line;
	std::string_view source;
	if (!rest.empty() && rest[0] == ':') {
		rest.remove_prefix(1);
		source = next_word(rest);
	}
	const std::string_view command = next_word(rest);
	if (command == "JOIN") {
		const int n = client_number(source, nick_prefix, count);
		// Only the first parameter is read, so a JOIN that carries more of them still counts.
		if (n >= 0 && same_channel(next_word(rest), channel))
			shown.push_back(n);
		return shown;
	}
	if (command != "353")
		return shown;
	next_word(rest); /* the nick it is sent to */
	next_word(rest); /* the channel's kind: = * @ */
	if (!same_channel(next_word(rest), channel))
		return shown;
	std::string_view names = next_word(rest);
	while (!names.empty()) {
		const int n = client_number(next_word(names), nick_prefix, count);
		if (n >= 0)
			shown.push_back(n);
	}
	return shown;
}

} // namespace load
