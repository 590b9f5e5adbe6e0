// The character-safe cut of UTF-8 text, for the server's own C++ code.
#ifndef QUORVANE_UTIL_UTF8_CUT_H
#define QUORVANE_UTIL_UTF8_CUT_H

#include <cstddef>
#include <string_view>

namespace qrvn
{

/* The length of the longest prefix of text of at most limit bytes that does not end inside a character. */
size_t utf8_cut(std::string_view text, size_t limit);

} // namespace qrvn

#endif
