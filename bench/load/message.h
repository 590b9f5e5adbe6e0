// The load generator's lines: what a sender puts in a PRIVMSG, the check of each delivery, the members a line shows.
#ifndef BENCH_LOAD_MESSAGE_H
#define BENCH_LOAD_MESSAGE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace load
{

/* The text of message `seq` from sender `sender`: "SENDER SEQ SENT_NS PAD", the pad being `pad` letters
 * that depend on both numbers, so that a byte changed, lost or taken from another message shows. */
std::string message_body(uint32_t sender, uint64_t seq, uint64_t sent_ns, size_t pad);

struct Delivery {
	uint32_t sender = 0;
	uint64_t seq = 0;
	uint64_t sent_ns = 0;
};

/* What a received line is. */
enum class LineKind {
	delivery, /* a PRIVMSG to the channel whose body checked out; `out` is filled */
	corrupt,  /* a PRIVMSG to the channel that is not what any sender sent */
	other,    /* any other line */
};

/* The line after its IRCv3 tags ("@tags "), or the line itself when it has none. */
std::string_view without_tags(std::string_view line);

/* Classifies one IRC line (without its line end) as received by a member of `channel`; `nick_prefix`
 * followed by the sender number must be the nick of the line's source. */
LineKind classify_line(std::string_view line, std::string_view channel, std::string_view nick_prefix, size_t pad,
                       Delivery &out);

/* The client numbers a line shows as members of `channel`: the source of a JOIN to it, or the nicks of a NAMES
 * reply (353) for it; each a nick of `nick_prefix` and a number below `count` (status prefixes and a user@host
 * skipped). Empty for any other line. */
std::vector<int> members_shown(std::string_view line, std::string_view channel, std::string_view nick_prefix,
                               int count);

} // namespace load

#endif
