// The configuration messages: config_error, config_error_empty and config_warn, their counts and where they go.
#include "quorvane/config.h"
#include "quorvane/util/config_text.h"

#include <stdarg.h>
#include <stdio.h>

namespace qrvn
{
namespace
{

// Formats, counts and delivers the messages of configuration reading. A message is counted by its
// level first, then emit adds its line to the collector, if one is set, and hands it to a single
// destination: the sink, else the log function, else stderr. The counts and destinations are
// shared by all callers and keep their values until they are set again.
int error_count;
int warning_count;
ConfigMessageSink message_sink;

ConfigLogFunc log_function;
std::vector<std::string> *collected;

void emit(const char *level, const std::string &text)
{
	std::string line = std::string("[") + level + "] " + text;
	if (collected)
		collected->push_back(line);
	if (message_sink) {
		message_sink(line);
		return;
	}
	if (log_function) {
		// The log function gets the bare text without the "[error] " prefix; the first letter
		// tells "error" (true) from "warning" (false).
		log_function(level[0] == 'e', text);
		return;
	}
	fprintf(stderr, "%s\n", line.c_str());
}

void count_and_emit(int &count, const char *level, const char *format, va_list ap)
{
	count++;
	emit(level, format_text(format, ap));
}

} // namespace

int config_error_count()
{
	return error_count;
}

int config_warning_count()
{
	return warning_count;
}

void config_reset_counts()
{
	error_count = 0;
	warning_count = 0;
}

void config_set_message_sink(ConfigMessageSink sink)
{
	message_sink = std::move(sink);
}

void config_collect_messages(std::vector<std::string> *into)
{
	collected = into;
}

void config_messages_to_log(ConfigLogFunc log)
{
	log_function = log;
}

} // namespace qrvn

void config_error(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	qrvn::count_and_emit(qrvn::error_count, "error", format, ap);
	va_end(ap);
}

void config_error_empty(const char *file, int line, const char *block, const char *entry)
{
	// Passed through "%s", so a percent sign in a file or block name is not read as a format.
	config_error("%s", qrvn::config_empty_text(file, line, block, entry).c_str());
}

void config_warn(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	qrvn::count_and_emit(qrvn::warning_count, "warning", format, ap);
	va_end(ap);
}
