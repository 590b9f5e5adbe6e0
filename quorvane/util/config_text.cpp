// The texts of configuration messages, shared by the server and the fake host.
#include "quorvane/util/config_text.h"

#include <stdio.h>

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

} // namespace qrvn
