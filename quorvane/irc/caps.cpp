// Capability negotiation: CAP LS, REQ, LIST and END, the capabilities each client has turned on, the AWAY lines
// that away-notify sends and SETNAME, which comes with its capability.
#include "quorvane/irc/irc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qrvn
{

using namespace irc;

namespace
{

/* The CAP version from which a client understands a list spread over several lines and has cap-notify. */
constexpr int CAP_VERSION_MULTILINE = 302;

/* The capability of that name that is offered now; null: none. */
const EnumName *find_cap(std::string_view name)
{
	for (const EnumName &cap : CAPABILITIES)
		if (name == cap.name && (irc_offered_caps() & unsigned(cap.value)))
			return &cap;
	return nullptr;
}

std::vector<std::string> names_of(unsigned bits)
{
	std::vector<std::string> out;
	for (const EnumName &cap : CAPABILITIES)
		if (bits & unsigned(cap.value))
			out.emplace_back(cap.name);
	return out;
}

std::vector<std::string_view> words(std::string_view text)
{
	std::vector<std::string_view> out;
	while (!text.empty()) {
		size_t end = text.find(' ');
		if (end != 0)
			out.push_back(text.substr(0, end));
		text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
	}
	return out;
}

void reply(ClientRec *c, const char *sub, const std::string &text)
{
	send_to(c, ":" + me() + " CAP " + c->nick + " " + sub + " :" + text);
}

/* A list of capabilities: on lines that fit, each but the last marked with '*' for a client of CAP 302; an older
 * client cannot read such a list and gets it on one line, cut where a line ends. */
void reply_list(ClientRec *c, const char *sub, const std::vector<std::string> &names)
{
	const std::string head = ":" + me() + " CAP " + c->nick + " " + sub + " ";
	const size_t room = IRC_LINE_MAX - 2 - head.size() - std::strlen("* :");
	const std::vector<std::string> lines = irc::word_lines(names, room);
	if (c->cap_version < CAP_VERSION_MULTILINE || lines.size() < 2) {
		std::string all;
		for (const std::string &line : lines)
			all += (all.empty() ? "" : " ") + line;
		reply(c, sub, all);
		return;
	}
	for (size_t i = 0; i + 1 < lines.size(); i++)
		send_to(c, head + "* :" + lines[i]);
	reply(c, sub, lines.back());
}

/* The refusal of a request: its names as far as whole ones fit the NAK's line, a first one longer than that cut. */
void refuse(ClientRec *c, const std::vector<std::string> &names, size_t room)
{
	std::string fit = irc::word_lines(names, room).front();
	fit.resize(utf8_cut(fit, room));
	reply(c, "NAK", fit);
}

/* The whole request or none of it: one unknown name refuses every change in it, and so does a request too long
 * for its ACK to fit one line, which a client must split into several. */
void cap_req(ClientRec *c, std::string_view list)
{
	std::vector<std::string> names;
	for (std::string_view word : words(list))
		names.emplace_back(word);
	const size_t room = IRC_LINE_MAX - 2 - (":" + me() + " CAP " + c->nick + " ACK :").size();
	const std::vector<std::string> lines = irc::word_lines(names, room);
	unsigned on = 0, off = 0;
	for (std::string_view word : names) {
		bool remove = word.starts_with('-');
		const EnumName *cap = find_cap(remove ? word.substr(1) : word);
		if (!cap) {
			refuse(c, names, room);
			return;
		}
		(remove ? off : on) |= unsigned(cap->value);
	}
	if (lines.size() > 1 || lines.front().size() > room) {
		refuse(c, names, room);
		return;
	}
	/* The change applies from the line after the ACK on; an empty request is refused. */
	reply(c, names.empty() ? "NAK" : "ACK", lines.front());
	c->caps = (c->caps | on) & ~off;
}

void cmd_cap(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string sub = irc_fold(param(parc, parv, 1));
	std::string arg = param(parc, parv, 2);
	if (sub.empty()) {
		irc_send_numeric(c, 461, "CAP :Not enough parameters");
		return;
	}
	/* Registration waits for CAP END once a client shows it negotiates. */
	if (!c->registered && (sub == "ls" || sub == "req"))
		c->cap_negotiating = true;
	/* No capability offered here has a value, so CAP LS 302 names them as a plain CAP LS does. */
	if (sub == "ls") {
		const int version = std::atoi(arg.c_str());
		if (version >= CAP_VERSION_MULTILINE) {
			c->cap_version = std::max(c->cap_version, version);
			c->caps |= CAP_CAP_NOTIFY & irc_offered_caps();
		}
		reply_list(c, "LS", names_of(irc_offered_caps()));
		return;
	}
	if (sub == "list") {
		reply_list(c, "LIST", names_of(c->caps));
		return;
	}
	if (sub == "req") {
		cap_req(c, arg);
		return;
	}
	if (sub == "end") {
		c->cap_negotiating = false;
		irc_try_register(c);
		return;
	}
	irc_send_numeric(c, 410, one_param(parv[1]) + " :Invalid CAP command");
}

/* A real name as SETNAME may set it: valid UTF-8 within NAMELEN. */
bool valid_realname(const std::string &name)
{
	return !name.empty() && name.size() <= NAMELEN && valid_utf8(name);
}

void cmd_setname(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	if (parc < 2) {
		irc_send_numeric(c, 461, "SETNAME :Not enough parameters");
		return;
	}
	const std::string name = param(parc, parv, 1);
	if (!valid_realname(name)) {
		send_to(c, ":" + me() + " FAIL SETNAME INVALID_REALNAME :Realname is not valid");
		return;
	}
	c->realname = name;
	const std::string line = ":" + prefix(c) + " SETNAME :" + name;
	if (c->caps & CAP_SETNAME)
		send_to(c, line, c);
	std::vector<ClientRec *> to = peers_and_watchers(c);
	std::erase_if(to, [](const ClientRec *p) { return !(p->caps & CAP_SETNAME); });
	send_to_all(std::move(to), line, c);
}

} // namespace

unsigned irc_offered_caps()
{
	unsigned bits = 0;
	for (const EnumName &cap : CAPABILITIES)
		bits |= unsigned(cap.value);
	for (const std::string &name : g.settings.disabled_capabilities)
		for (const EnumName &cap : CAPABILITIES)
			if (name == cap.name)
				bits &= ~unsigned(cap.value);
	return bits;
}

void irc_caps_changed(unsigned before)
{
	const unsigned now = irc_offered_caps();
	const unsigned gone = before & ~now, added = now & ~before;
	if (!gone && !added)
		return;
	for (ClientRec *c : g.clients) {
		if (c->caps & CAP_CAP_NOTIFY) {
			if (gone)
				reply_list(c, "DEL", names_of(gone));
			if (added)
				reply_list(c, "NEW", names_of(added));
		}
		/* What is no longer offered is no longer on for anyone. */
		c->caps &= ~gone;
	}
}

std::vector<std::string> irc::word_lines(const std::vector<std::string> &words, size_t room)
{
	std::vector<std::string> lines;
	std::string line;
	for (const std::string &word : words) {
		if (!line.empty() && line.size() + 1 + word.size() > room) {
			lines.push_back(line);
			line.clear();
		}
		line += (line.empty() ? "" : " ") + word;
	}
	lines.push_back(line);
	return lines;
}

void irc::away_notify(ClientRec *c, const Channel *joined)
{
	std::string line = ":" + prefix(c) + " AWAY" + (c->away.empty() ? "" : " :" + c->away);
	std::vector<ClientRec *> to = joined ? joined->members : peers_and_watchers(c);
	std::erase_if(to, [c](const ClientRec *m) { return m == c || !(m->caps & CAP_AWAY_NOTIFY); });
	send_to_all(std::move(to), line, c);
}

bool irc::all_prefixes(const ClientRec *c)
{
	return c->caps & CAP_MULTI_PREFIX;
}

bool irc::names_userhost(const ClientRec *c)
{
	return c->caps & CAP_USERHOST_IN_NAMES;
}

void irc_register_cap()
{
	CommandAdd(nullptr, "CAP", cmd_cap, 2, CMD_UNREGISTERED | CMD_USER);
	CommandAdd(nullptr, "SETNAME", cmd_setname, 1, CMD_USER);
}

} // namespace qrvn
