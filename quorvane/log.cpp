// Logging: one line per event on stderr, with the $name placeholders filled from the event's data items.
#include "quorvane/server.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

struct LogData {
	std::string name;
	std::string value;
};

LogData *log_data_string(const char *name, const char *value)
{
	return new LogData{name ? name : "", value ? value : "(null)"};
}

LogData *log_data_integer(const char *name, int64_t value)
{
	return new LogData{name ? name : "", std::to_string(value)};
}

namespace qrvn
{

static const char *level_name(int level)
{
	if (level >= ULOG_FATAL)
		return "fatal";
	if (level >= ULOG_ERROR)
		return "error";
	if (level >= ULOG_WARNING)
		return "warning";
	if (level >= ULOG_INFO)
		return "info";
	return "debug";
}

void log_line(int level, const char *subsystem, const char *event_id, const std::string &message)
{
	time_t t = time(nullptr);
	struct tm tm;
	gmtime_r(&t, &tm);
	char stamp[32];
	strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
	fprintf(stderr, "%s %s %s %s %s\n", stamp, level_name(level), subsystem ? subsystem : "-",
	        event_id ? event_id : "-", message.c_str());
}

static bool name_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static std::string fill(const char *msg, const std::vector<LogData *> &items)
{
	std::string out;
	for (const char *p = msg; *p;) {
		if (*p != '$' || !name_char(p[1])) {
			out += *p++;
			continue;
		}
		const char *end = p + 1;
		while (name_char(*end))
			end++;
		std::string_view name(p + 1, end - p - 1);
		const LogData *found = nullptr;
		for (const LogData *d : items)
			if (d->name == name)
				found = d;
		if (found)
			out += found->value;
		else
			out.append(p, end - p);
		p = end;
	}
	return out;
}

} // namespace qrvn

void do_quorvane_log(int loglevel, const char *subsystem, const char *event_id, Client *client, const char *msg, ...)
{
	std::vector<LogData *> items;
	va_list ap;
	va_start(ap, msg);
	while (LogData *d = va_arg(ap, LogData *))
		items.push_back(d);
	va_end(ap);

	std::string text = qrvn::fill(msg ? msg : "", items);
	if (client && client->host) {
		qrvn::ClientRec *c = qrvn::rec(client);
		text = c->nick + "[" + (client->ip ? client->ip : "?") + "]: " + text;
	}
	qrvn::log_line(loglevel, subsystem, event_id, text);
	for (LogData *d : items)
		delete d;
}
