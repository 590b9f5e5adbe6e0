// Logging: one line per event on stderr and in set::log-file, with the $name placeholders filled from the event's
// data items.
#include "quorvane/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

namespace
{
int min_level = ULOG_INFO;
int file_fd = -1;
std::string file_path;
} // namespace

static bool fail_check(int code, std::string &error)
{
	error = strerror(code);
	return false;
}

/* Appending with O_APPEND keeps each line whole even when logrotate's copytruncate or another writer is at work. */
static int open_log(const std::string &path, std::string &error)
{
	int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
	if (fd < 0)
		error = strerror(errno);
	return fd;
}

/* A check leaves the file system as it was: an existing file must take appends, and a missing one a directory
 * that lets it be made. The answers are those an open would give. */
bool log_check_file(const std::string &path, std::string &error)
{
	struct stat st;
	if (stat(path.c_str(), &st) == 0) {
		if (S_ISDIR(st.st_mode))
			return fail_check(EISDIR, error);
		return access(path.c_str(), W_OK) == 0 || fail_check(errno, error);
	}
	if (errno != ENOENT)
		return fail_check(errno, error);
	const size_t slash = path.rfind('/');
	const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
	return access(dir.c_str(), W_OK | X_OK) == 0 || fail_check(errno, error);
}

void log_configure(const std::string &path, int level)
{
	min_level = level;
	if (path == file_path)
		return;
	file_path = path;
	log_reopen();
}

void log_reopen()
{
	if (file_path.empty()) {
		if (file_fd >= 0)
			close(file_fd);
		file_fd = -1;
		return;
	}
	std::string error;
	int fd = open_log(file_path, error);
	if (fd < 0) {
		log_line(ULOG_ERROR, "log", "LOG_FILE_FAILED", "cannot open the log file " + file_path + ": " + error);
		return;
	}
	if (file_fd >= 0)
		close(file_fd);
	file_fd = fd;
}

void log_line(int level, const char *subsystem, const char *event_id, const std::string &message)
{
	if (level < min_level)
		return;
	time_t t = time(nullptr);
	struct tm tm;
	gmtime_r(&t, &tm);
	char stamp[32];
	strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
	std::string line = std::string(stamp) + " " + level_name(level) + " " + (subsystem ? subsystem : "-") + " " +
	                   (event_id ? event_id : "-") + " " + message + "\n";
	fputs(line.c_str(), stderr);
	if (file_fd >= 0)
		(void)!write(file_fd, line.data(), line.size());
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

/* Events a module reports at its own level that tell of a client trying what it may not: an operator who logs
 * only warnings must still see them. */
constexpr const char *SECURITY_EVENTS[] = {"UNAUTHORIZED_FORWARDED_HEADER", "INVALID_FORWARDED_IP"};

static int level_of(int level, const char *event_id)
{
	for (const char *e : SECURITY_EVENTS)
		if (event_id && !strcmp(event_id, e))
			return level > ULOG_WARNING ? level : ULOG_WARNING;
	return level;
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
	qrvn::log_line(qrvn::level_of(loglevel, event_id), subsystem, event_id, text);
	for (LogData *d : items)
		delete d;
}
