// The texts of configuration messages, one formatter for the server and the fake host of the tests.
#ifndef QUORVANE_UTIL_CONFIG_TEXT_H
#define QUORVANE_UTIL_CONFIG_TEXT_H

#include <stdarg.h>

#include <string>
#include <string_view>
#include <vector>

namespace qrvn
{

/* The printf format filled from ap; the format itself when it cannot be formatted. */
std::string format_text(const char *format, va_list ap);

/* The message of config_error_empty: "FILE:LINE: PATH specified without a value", where PATH is the entry alone at
 * top level, the block alone when it already ends in "::ENTRY" (modules may name the directive in full, as
 * "listen::options::websocket::forward"), else "BLOCK::ENTRY". */
std::string config_empty_text(const char *file, int line, const char *block, const char *entry);

/* The name among names closest to word, for a "did you mean" hint: at most one edit away (a letter added, left out,
 * changed, or two neighbours swapped) for a word of up to four letters, at most two for a longer one, ignoring
 * case. The first of equally close names; "" when none is that close. */
std::string nearest_name(std::string_view word, const std::vector<std::string> &names);

} // namespace qrvn

#endif
