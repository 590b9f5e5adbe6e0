// Labelled replies: the lines a labelled command sends its own client, held while it runs and then sent with the
// label, as an ACK, one labelled line or a labeled-response batch.
#include "quorvane/server.h"

#include <vector>

namespace qrvn
{

namespace
{

/* One line held for the reply: its tags as the client would have got them then, the line and its source. */
struct HeldLine {
	std::string tags;
	std::string line;
	ClientRec *from;
};

/* The command running now, when it is labelled; a command runs to its end before the next one starts. */
struct Labelled {
	ClientRec *client = nullptr;
	std::string label;
	std::vector<HeldLine> lines;
};
Labelled running;

/* The value of the label tag in a line's tag text; empty when it has none. */
std::string_view label_of(std::string_view tags)
{
	while (!tags.empty()) {
		size_t end = tags.find(';');
		std::string_view tag = tags.substr(0, end);
		tags.remove_prefix(end == std::string_view::npos ? tags.size() : end + 1);
		if (tag.starts_with("label="))
			return tag.substr(6);
	}
	return {};
}

/* tags ("@a;b " or "") with one more tag in front. */
std::string with_tag(std::string_view tags, std::string_view tag)
{
	std::string out = "@";
	out += tag;
	out += tags.empty() ? " " : ";";
	if (!tags.empty())
		out += tags.substr(1);
	return out;
}

void send_batch(ClientRec *c, const std::string &label, const std::vector<HeldLine> &lines)
{
	/* A reference only needs to be unique among the batches open on one connection. */
	static uint64_t batches;
	const std::string ref = std::to_string(++batches);
	const std::string me = ":" + g.settings.me_name + " BATCH ";
	send_line_tagged(c, with_tag(tags_for(c, nullptr), "label=" + label), me + "+" + ref + " labeled-response");
	for (const HeldLine &held : lines)
		send_line_tagged(c, with_tag(held.tags, "batch=" + ref), held.line, held.from);
	send_line_tagged(c, tags_for(c, nullptr), me + "-" + ref);
}

} // namespace

bool label_begin(ClientRec *c, std::string_view tags)
{
	if (!(c->caps & CAP_LABELED_RESPONSE) || running.client)
		return false;
	std::string_view label = label_of(tags);
	if (label.empty())
		return false;
	running.client = c;
	running.label = label;
	return true;
}

bool label_hold(ClientRec *to, std::string_view line, ClientRec *from, const OutTags *tags)
{
	if (to != running.client)
		return false;
	running.lines.push_back({std::string(tags_for(to, tags)), std::string(line), from});
	return true;
}

void label_end()
{
	Labelled done = std::move(running);
	running = Labelled{};
	ClientRec *c = done.client;
	/* A command that ended its client (a refused password) still sends what it answered before its end, which
	 * goes out ahead of the ERROR line; an ACK would answer nothing. */
	if (!c || (is_dead(c) && done.lines.empty()))
		return;
	const std::string label = "label=" + done.label;
	if (done.lines.empty()) {
		send_line_tagged(c, with_tag(tags_for(c, nullptr), label), ":" + g.settings.me_name + " ACK");
		return;
	}
	if (done.lines.size() > 1 && (c->caps & CAP_BATCH)) {
		send_batch(c, done.label, done.lines);
		return;
	}
	/* Without batch, each line of a longer reply carries the label itself. */
	for (const HeldLine &held : done.lines)
		send_line_tagged(c, with_tag(held.tags, label), held.line, held.from);
}

std::string label_defer(ClientRec *c)
{
	if (running.client != c || !running.lines.empty())
		return {};
	std::string label = std::move(running.label);
	running = Labelled{};
	return label;
}

bool label_resume(ClientRec *c, const std::string &label)
{
	if (label.empty() || running.client)
		return false;
	running.client = c;
	running.label = label;
	return true;
}

} // namespace qrvn
