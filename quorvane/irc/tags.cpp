// Message tags: the client-only tags a received line may carry on, and the tags put before a line for a client.
#include "quorvane/server.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cstring>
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

std::string tags_msgid()
{
	/* 12 random bytes make a clash between two runs' prefixes as unlikely as a clash of random UUIDs. */
	constexpr size_t PREFIX_BYTES = 12;
	static_assert(PREFIX_BYTES >= sizeof(uint64_t) + sizeof(uint32_t), "the clock and the process id fit");
	static std::string prefix;
	static uint64_t counter;
	if (prefix.empty()) {
		unsigned char bytes[PREFIX_BYTES];
		if (RAND_bytes(bytes, int(sizeof bytes)) != 1) {
			/* Without the generator, the clock and the process tell this run from the others. */
			struct timespec ts;
			clock_gettime(CLOCK_REALTIME, &ts);
			const uint64_t ns = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
			const uint32_t pid = uint32_t(getpid());
			memcpy(bytes, &ns, sizeof ns);
			memcpy(bytes + sizeof ns, &pid, sizeof pid);
		}
		static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
		/* Five bits a character: the 96 bits make 20 characters, none that a tag value must escape. */
		for (size_t bit = 0; bit < 8 * sizeof bytes; bit += 5) {
			unsigned v = 0;
			for (size_t b = bit; b < bit + 5; b++)
				v = v << 1 | (b < 8 * sizeof bytes ? (bytes[b / 8] >> (7 - b % 8)) & 1 : 0);
			prefix += digits[v];
		}
	}
	return prefix + std::to_string(++counter);
}

namespace
{

/* Appends one tag to the "@..." text being built, after a ';' when another came before it. */
void add_tag(std::string &out, std::string_view name, std::string_view value = {})
{
	out += out.size() > 1 ? ";" : "";
	out += name;
	out += value;
}

void render(std::string &out, bool time, bool message_tags, const OutTags *tags)
{
	out.clear();
	const bool bot = message_tags && tags && tags->bot;
	const bool msgid = message_tags && tags && !tags->msgid.empty();
	const bool client_only = message_tags && tags && !tags->client_only.empty();
	if (!time && !bot && !msgid && !client_only)
		return;
	out += '@';
	if (time)
		add_tag(out, "time=", tags && !tags->time.empty() ? std::string_view(tags->time) : time_text_now());
	if (bot)
		add_tag(out, "bot");
	if (msgid)
		add_tag(out, "msgid=", tags->msgid);
	if (client_only)
		add_tag(out, tags->client_only);
	out += ' ';
}

} // namespace

std::string_view tags_for(const ClientRec *to, const OutTags *tags)
{
	const bool time = to->caps & CAP_SERVER_TIME;
	const bool message_tags = to->caps & CAP_MESSAGE_TAGS;
	if (!tags) {
		/* One buffer that keeps its capacity, for the lines that are not events of their own. */
		static std::string untagged;
		render(untagged, time, false, nullptr);
		return untagged;
	}
	const unsigned kind = (time ? 1u : 0u) | (message_tags ? 2u : 0u);
	if (time && tags->time.empty())
		tags->time = time_text_now();
	if (!(tags->rendered_made & (1u << kind))) {
		render(tags->rendered[kind], time, message_tags, tags);
		tags->rendered_made |= 1u << kind;
	}
	return tags->rendered[kind];
}

} // namespace qrvn
