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

std::string tags_time_now()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	struct tm tm;
	gmtime_r(&ts.tv_sec, &tm);
	char text[32];
	size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
	snprintf(text + n, sizeof text - n, ".%03ldZ", ts.tv_nsec / 1000000);
	return text;
}

std::string tags_for(const ClientRec *to, const OutTags *tags)
{
	std::string out;
	if (to->caps & CAP_SERVER_TIME)
		out = "time=" + (tags && !tags->time.empty() ? tags->time : tags_time_now());
	if ((to->caps & CAP_MESSAGE_TAGS) && tags && !tags->client_only.empty())
		out += (out.empty() ? "" : ";") + tags->client_only;
	return out.empty() ? out : "@" + out + " ";
}

} // namespace qrvn
