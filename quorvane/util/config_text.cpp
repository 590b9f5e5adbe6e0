// The texts of configuration messages, shared by the server and the fake host.
#include "quorvane/util/config_text.h"

#include <stdio.h>

#include <algorithm>
#include <string_view>

namespace qrvn
{

std::string format_text(const char *format, va_list ap)
{
	va_list copy;
	va_copy(copy, ap);
	int n = vsnprintf(nullptr, 0, format, copy);
	va_end(copy);
	if (n < 0)
		return format;
	std::string out(static_cast<size_t>(n), '\0');
	vsnprintf(out.data(), out.size() + 1, format, ap);
	return out;
}

std::string config_empty_text(const char *file, int line, const char *block, const char *entry)
{
	std::string path;
	const std::string_view b = block ? block : "";
	if (b.empty())
		path = entry;
	else if (b.ends_with(std::string("::") + entry))
		path = b;
	else
		path = std::string(b) + "::" + entry;
	return std::string(file) + ":" + std::to_string(line) + ": " + path + " specified without a value";
}

static char lower(char c)
{
	return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

/* Edits from a to b: insertions, deletions, substitutions and swaps of neighbours (optimal string alignment). */
static size_t edit_distance(std::string_view a, std::string_view b)
{
	std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
	for (size_t i = 0; i <= a.size(); i++)
		d[i][0] = i;
	for (size_t j = 0; j <= b.size(); j++)
		d[0][j] = j;
	for (size_t i = 1; i <= a.size(); i++) {
		for (size_t j = 1; j <= b.size(); j++) {
			size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
			d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
			if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
				d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
		}
	}
	return d[a.size()][b.size()];
}

/* A name is worth suggesting only while a word this long is more right than wrong. */
constexpr size_t SHORT_WORD = 4;

std::string nearest_name(std::string_view word, const std::vector<std::string> &names)
{
	/* Very long words are not typing errors of a directive name; they would only cost time. */
	constexpr size_t LONGEST_COMPARED = 64;
	if (word.empty() || word.size() > LONGEST_COMPARED)
		return "";
	const size_t allowed = word.size() <= SHORT_WORD ? 1 : 2;
	std::string best;
	size_t best_distance = allowed + 1;
	for (const std::string &name : names) {
		if (name.size() > LONGEST_COMPARED)
			continue;
		size_t distance = edit_distance(word, name);
		if (distance < best_distance) {
			best = name;
			best_distance = distance;
		}
	}
	return best;
}

} // namespace qrvn
