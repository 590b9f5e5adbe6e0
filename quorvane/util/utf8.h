// The server's own UTF-8 helpers: the character-safe cut, and the validators behind qrvn_utf8_make_valid.
#ifndef QUORVANE_UTIL_UTF8_H
#define QUORVANE_UTIL_UTF8_H

#include <cstddef>
#include <string_view>

namespace qrvn
{

/* The length of the longest prefix of text of at most limit bytes that does not end inside a character. */
size_t utf8_cut(std::string_view text, size_t limit);

/* Whether the n bytes at s are valid UTF-8 (RFC 3629): with the processor's vector unit where it has one, else
 * as utf8_valid_scalar does. */
bool utf8_valid(const unsigned char *s, size_t n);
/* The same judgement byte by byte, for processors without the vector unit; tested apart so that a machine with
 * one still checks it. */
bool utf8_valid_scalar(const unsigned char *s, size_t n);

} // namespace qrvn

#endif
