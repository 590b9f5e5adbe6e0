// Capability negotiation: CAP LS, REQ, LIST and END, the capabilities each client has turned on, and the AWAY
// lines that away-notify sends.
#include "quorvane/irc/irc.h"

#include <vector>

namespace qrvn
{

using namespace irc;

namespace
{

struct CapName {
	const char *name;
	unsigned bit;
};

/* The capabilities offered, in the order CAP LS lists them. */
const CapName offered[] = {
    {"server-time", CAP_SERVER_TIME},           {"message-tags", CAP_MESSAGE_TAGS},
    {"echo-message", CAP_ECHO_MESSAGE},         {"multi-prefix", CAP_MULTI_PREFIX},
    {"away-notify", CAP_AWAY_NOTIFY},           {"extended-monitor", CAP_EXTENDED_MONITOR},
    {"invite-notify", CAP_INVITE_NOTIFY},       {"batch", CAP_BATCH},
    {"labeled-response", CAP_LABELED_RESPONSE},
};

const CapName *find_cap(std::string_view name)
{
	for (const CapName &cap : offered)
		if (name == cap.name)
			return &cap;
	return nullptr;
}

std::string names_of(unsigned bits)
{
	std::string out;
	for (const CapName &cap : offered)
		if (bits & cap.bit)
			out += (out.empty() ? "" : " ") + std::string(cap.name);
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

/* The whole request or none of it: one unknown name refuses every change in it. */
void cap_req(ClientRec *c, std::string_view list)
{
	std::vector<std::string_view> names = words(list);
	unsigned on = 0, off = 0;
	for (std::string_view word : names) {
		bool remove = word.starts_with('-');
		const CapName *cap = find_cap(remove ? word.substr(1) : word);
		if (!cap) {
			reply(c, "NAK", std::string(list));
			return;
		}
		(remove ? off : on) |= cap->bit;
	}
	if (names.empty()) {
		reply(c, "NAK", "");
		return;
	}
	std::string acked;
	for (std::string_view word : names)
		acked += (acked.empty() ? "" : " ") + std::string(word);
	/* The change applies from the line after the ACK on. */
	reply(c, "ACK", acked);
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
	/* The list fits one line and has no values, so CAP LS 302 gets the same answer as a plain CAP LS. */
	if (sub == "ls") {
		reply(c, "LS", names_of(~0u));
		return;
	}
	if (sub == "list") {
		reply(c, "LIST", names_of(c->caps));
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
	irc_send_numeric(c, 410, std::string(parv[1]) + " :Invalid CAP command");
}

} // namespace

void irc::away_notify(ClientRec *c, const Channel *joined)
{
	std::string line = ":" + prefix(c) + " AWAY" + (c->away.empty() ? "" : " :" + c->away);
	std::vector<ClientRec *> to = joined ? joined->members : peers_and_watchers(c);
	for (ClientRec *m : to)
		if (m != c && (m->caps & CAP_AWAY_NOTIFY))
			send_to(m, line, c);
}

bool irc::all_prefixes(const ClientRec *c)
{
	return c->caps & CAP_MULTI_PREFIX;
}

void irc_register_cap()
{
	CommandAdd(nullptr, "CAP", cmd_cap, 2, CMD_UNREGISTERED | CMD_USER);
}

} // namespace qrvn
