// Message tags: the client-only tags a received line may carry on, and the tags put before a line for a client.
#include "quorvane/server.h"

#include <ctime>

namespace qrvn
{

namespace
{

bool key_char(char ch)
{
	return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
}

/* "+[vendor/]name": a vendor is a host name, a name letters, digits and '-'. */
bool valid_client_key(std::string_view key)
{
	if (key.size() < 2 || key[0] != '+')
		return false;
	key.remove_prefix(1);
	size_t slash = key.rfind('/');
	std::string_view vendor = slash == std::string_view::npos ? "" : key.substr(0, slash);
	std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
	if (name.empty() || (slash != std::string_view::npos && vendor.empty()))
		return false;
	for (char ch : vendor)
		if (!key_char(ch) && ch != '.')
			return false;
	for (char ch : name)
		if (!key_char(ch))
			return false;
	return true;
}

} // namespace

bool tags_client_only(std::string_view tags, std::string &out)
{
	out.clear();
	/* The tag data, without its '@' and the space after it. */
	if (tags.size() > CLIENT_TAGS_MAX)
		return false;
	while (!tags.empty()) {
		size_t end = tags.find(';');
		std::string_view tag = tags.substr(0, end);
		tags.remove_prefix(end == std::string_view::npos ? tags.size() : end + 1);
		if (!valid_client_key(tag.substr(0, tag.find('='))))
			continue;
		out += (out.empty() ? "" : ";") + std::string(tag);
	}
	return true;
}

namespace
{

/* The time now as server-time writes it. Formatting costs far more than reading the clock, and a line to every
 * member of a channel asks for it many times within one millisecond, so the text of the last one is kept. */
const std::string &time_text_now()
{
	static int64_t formatted_ms = -1;
	static std::string text;
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	const int64_t ms = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
	if (ms == formatted_ms)
		return text;
	struct tm tm;
	gmtime_r(&ts.tv_sec, &tm);
	char buf[32];
	size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
	snprintf(buf + n, sizeof buf - n, ".%03ldZ", ts.tv_nsec / 1000000);
	text = buf;
	formatted_ms = ms;
	return text;
}

} // namespace

std::string tags_time_now()
{
	return time_text_now();
}

std::string_view tags_for(const ClientRec *to, const OutTags *tags)
{
	/* One buffer that keeps its capacity: a line to a channel asks once for every member. */
	static std::string out;
	const bool time = to->caps & CAP_SERVER_TIME;
	const bool client_only = (to->caps & CAP_MESSAGE_TAGS) && tags && !tags->client_only.empty();
	const bool bot = (to->caps & CAP_MESSAGE_TAGS) && tags && tags->bot;
	out.clear();
	if (!time && !client_only && !bot)
		return {};
	out += '@';
	if (time) {
		out += "time=";
		out += tags && !tags->time.empty() ? tags->time : time_text_now();
	}
	if (bot)
		out += time ? ";bot" : "bot";
	if (client_only) {
		if (time || bot)
			out += ';';
		out += tags->client_only;
	}
	out += ' ';
	return out;
}

} // namespace qrvn
