// MONITOR: the nicks each client watches, the notices when they come and go, and the watchers extended-monitor
// tells of their other changes.
#include "quorvane/irc/irc.h"

#include <algorithm>

namespace qrvn
{

namespace irc
{

namespace
{

/* The numeric with the items joined by commas, in as many lines as the line limit needs, each line the list between
 * before and after: ":" and nothing for a list that ends the reply. */
void send_list(ClientRec *c, int numeric, const std::vector<std::string> &items, const std::string &before = ":",
               const std::string &after = "")
{
	/* ":server NNN nick " and what goes around the list before it, and CR LF after it. */
	const size_t room = IRC_LINE_MAX - 2 - (me().size() + c->nick.size() + 7 + before.size() + after.size());
	std::string line;
	for (const std::string &item : items) {
		if (!line.empty() && line.size() + 1 + item.size() > room) {
			irc_send_numeric(c, numeric, before + line + after);
			line.clear();
		}
		line += (line.empty() ? "" : ",") + item;
	}
	if (!line.empty())
		irc_send_numeric(c, numeric, before + line + after);
}

ClientRec *online(const std::string &nick)
{
	ClientRec *t = find_client(nick);
	return t && t->registered && !is_dead(t) ? t : nullptr;
}

void unwatch(ClientRec *c, const std::string &folded)
{
	auto it = g.watchers.find(folded);
	if (it == g.watchers.end())
		return;
	std::erase(it->second, c);
	if (it->second.empty())
		g.watchers.erase(it);
}

/* 730 with nick!user@host for the targets online, 731 for the others. */
void send_states(ClientRec *c, const std::vector<std::string> &targets)
{
	std::vector<std::string> on, off;
	for (const std::string &target : targets) {
		if (ClientRec *t = online(target))
			on.push_back(prefix(t));
		else
			off.push_back(target);
	}
	send_list(c, 730, on);
	send_list(c, 731, off);
}

/* The targets that fit the list are added and answered 730 or 731; the rest come back in one 734. A target longer
 * than any nick, or that no nick could be (a space, a leading ':'), is answered 731 and not kept: it can never
 * come online, and keeping it would let a list hold whole lines or break the parameters of 734. */
void monitor_add(ClientRec *c, const std::vector<std::string> &targets)
{
	std::vector<std::string> answered, refused;
	for (const std::string &target : targets) {
		if (target.size() > NICKLEN || one_param(target) != target) {
			answered.push_back(target);
			continue;
		}
		std::string folded = irc_fold(target);
		auto known = std::find_if(c->monitored.begin(), c->monitored.end(),
		                          [&](const std::string &m) { return irc_fold(m) == folded; });
		if (known == c->monitored.end()) {
			if (c->monitored.size() >= MONITOR_MAX) {
				refused.push_back(target);
				continue;
			}
			c->monitored.push_back(target);
			g.watchers[folded].push_back(c);
		}
		answered.push_back(target);
	}
	send_states(c, answered);
	/* Many refused nicks come in several 734 lines: in one, the line limit would cut a nick and the reason. */
	send_list(c, 734, refused, std::to_string(MONITOR_MAX) + " ", " :Monitor list is full.");
}

void monitor_remove(ClientRec *c, const std::vector<std::string> &targets)
{
	for (const std::string &target : targets) {
		std::string folded = irc_fold(target);
		auto gone = std::remove_if(c->monitored.begin(), c->monitored.end(),
		                           [&](const std::string &m) { return irc_fold(m) == folded; });
		if (gone == c->monitored.end())
			continue;
		c->monitored.erase(gone, c->monitored.end());
		unwatch(c, folded);
	}
}

/* 730 or 731 about t's nick to each client watching it. */
void tell_watchers(const ClientRec *t, const std::string &nick, bool arrived)
{
	auto it = g.watchers.find(irc_fold(nick));
	if (it == g.watchers.end())
		return;
	for (ClientRec *w : it->second)
		irc_send_numeric(w, arrived ? 730 : 731, ":" + (arrived ? prefix(t) : nick));
}

} // namespace

void monitor_arrived(const ClientRec *c)
{
	tell_watchers(c, c->nick, true);
}

void monitor_left(const ClientRec *c, const std::string &nick)
{
	tell_watchers(c, nick, false);
}

void monitor_forget(ClientRec *c)
{
	for (const std::string &target : c->monitored)
		unwatch(c, irc_fold(target));
	c->monitored.clear();
}

std::vector<ClientRec *> peers_and_watchers(ClientRec *c)
{
	std::vector<ClientRec *> out = peers(c);
	auto it = g.watchers.find(irc_fold(c->nick));
	if (it == g.watchers.end())
		return out;
	/* peers() has marked c and everyone it found with this walk. */
	for (ClientRec *w : it->second)
		if ((w->caps & CAP_EXTENDED_MONITOR) && w->peer_walk != c->peer_walk) {
			w->peer_walk = c->peer_walk;
			out.push_back(w);
		}
	return out;
}

void cmd_monitor(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string sub = param(parc, parv, 1);
	std::vector<std::string> targets = split_commas(param(parc, parv, 2));
	if (sub.empty() || ((sub == "+" || sub == "-") && targets.empty())) {
		irc_send_numeric(c, 461, "MONITOR :Not enough parameters");
		return;
	}
	/* An unknown subcommand is ignored, as the other servers that know MONITOR do. */
	switch (sub.size() == 1 ? sub[0] : '?') {
	case '+':
		monitor_add(c, targets);
		return;
	case '-':
		monitor_remove(c, targets);
		return;
	case 'C':
	case 'c':
		monitor_forget(c);
		return;
	case 'L':
	case 'l':
		send_list(c, 732, c->monitored);
		irc_send_numeric(c, 733, ":End of MONITOR list");
		return;
	case 'S':
	case 's':
		send_states(c, c->monitored);
		return;
	}
}

} // namespace irc

} // namespace qrvn
