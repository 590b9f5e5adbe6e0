// The everyday queries and user state: AWAY, USERHOST, ISON, VERSION, LUSERS, TIME and WHOWAS with its history.
#include "quorvane/irc/irc.h"

#include <algorithm>
#include <charconv>

namespace qrvn
{

void irc_set_away(ClientRec *c, const std::string &message)
{
	std::string was = c->away;
	c->away = message.substr(0, utf8_cut(message, AWAYLEN));
	if (c->away != was)
		irc::away_notify(c);
	if (c->away.empty())
		irc_send_numeric(c, 305, ":You are no longer marked as being away");
	else
		irc_send_numeric(c, 306, ":You have been marked as being away");
}

namespace irc
{

namespace
{

/* USERHOST and ISON answer for at most this many nicks, as the common servers do. */
constexpr size_t USERHOST_MAX = 5;

std::string time_text(time_t when)
{
	char text[64];
	struct tm tm;
	gmtime_r(&when, &tm);
	strftime(text, sizeof text, "%A %B %d %Y -- %H:%M:%S +00:00", &tm);
	return text;
}

/* Every word of parv[1..], whether sent as separate parameters or as one with spaces. */
std::vector<std::string> words(int parc, const char *parv[])
{
	std::vector<std::string> out;
	for (int i = 1; i < parc; i++) {
		std::string_view rest = parv[i] ? parv[i] : "";
		while (!rest.empty()) {
			size_t space = rest.find(' ');
			if (space != 0)
				out.emplace_back(rest.substr(0, space));
			if (space == std::string_view::npos)
				break;
			rest.remove_prefix(space + 1);
		}
	}
	return out;
}

/* The numeric with the words, as many whole ones a line as fit it, in as many lines as they need: a nick cut by the
 * line limit would name someone else, and one left out would be taken for absent. None: one line without words. */
void send_words(ClientRec *c, int numeric, const std::vector<std::string> &items)
{
	/* ":server NNN nick :" before the words, and CR LF after them. */
	const size_t room = IRC_LINE_MAX - 2 - (me().size() + c->nick.size() + 8);
	std::string reply;
	for (const std::string &item : items) {
		if (!reply.empty() && reply.size() + 1 + item.size() > room) {
			irc_send_numeric(c, numeric, ":" + reply);
			reply.clear();
		}
		reply += (reply.empty() ? "" : " ") + item;
	}
	irc_send_numeric(c, numeric, ":" + reply);
}

} // namespace

void send_lusers(ClientRec *c)
{
	const auto [users, invisible, opers, unknown] = g.lusers;
	std::string now = std::to_string(users), max = std::to_string(g.max_users);
	irc_send_numeric(c, 251,
	                 ":There are " + std::to_string(users - invisible) + " users and " + std::to_string(invisible) +
	                     " invisible on 1 servers");
	if (opers)
		irc_send_numeric(c, 252, std::to_string(opers) + " :operator(s) online");
	if (unknown)
		irc_send_numeric(c, 253, std::to_string(unknown) + " :unknown connection(s)");
	if (!g.channels.empty())
		irc_send_numeric(c, 254, std::to_string(g.channels.size()) + " :channels formed");
	irc_send_numeric(c, 255, ":I have " + now + " clients and 0 servers");
	irc_send_numeric(c, 265, now + " " + max + " :Current local users " + now + ", max " + max);
	irc_send_numeric(c, 266, now + " " + max + " :Current global users " + now + ", max " + max);
}

void whowas_record(const ClientRec *c)
{
	g.whowas.push_front({c->nick, c->user, c->hostname, c->realname, time(nullptr)});
	if (g.whowas.size() > WHOWAS_HISTORY)
		g.whowas.pop_back();
}

void cmd_away(Client *client, MessageTag *, int parc, const char *parv[])
{
	irc_set_away(rec(client), param(parc, parv, 1));
}

void cmd_userhost(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::vector<std::string> nicks = words(parc, parv);
	if (nicks.empty()) {
		irc_send_numeric(c, 461, "USERHOST :Not enough parameters");
		return;
	}
	std::vector<std::string> replies;
	for (size_t i = 0; i < nicks.size() && i < USERHOST_MAX; i++) {
		ClientRec *t = find_client(nicks[i]);
		if (!t || !t->registered)
			continue;
		replies.push_back(t->nick + (is_oper(t) ? "*" : "") + "=" + (t->away.empty() ? "+" : "-") + t->user +
		                  "@" + t->hostname);
	}
	send_words(c, 302, replies);
}

void cmd_ison(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::vector<std::string> nicks = words(parc, parv);
	if (nicks.empty()) {
		irc_send_numeric(c, 461, "ISON :Not enough parameters");
		return;
	}
	std::vector<std::string> online;
	for (const std::string &nick : nicks) {
		ClientRec *t = find_client(nick);
		if (t && t->registered)
			online.push_back(t->nick);
	}
	send_words(c, 303, online);
}

void cmd_version(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	if (!this_server(c, param(parc, parv, 1)))
		return;
	irc_send_numeric(c, 351, version() + " " + me() + " :" + g.settings.me_info);
	send_isupport(c);
}

void cmd_lusers(Client *client, MessageTag *, int, const char *[])
{
	send_lusers(rec(client));
}

void cmd_time(Client *client, MessageTag *, int parc, const char *parv[])
{
	if (this_server(rec(client), param(parc, parv, 1)))
		irc_send_numeric(rec(client), 391, me() + " :" + time_text(time(nullptr)));
}

void cmd_whowas(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string nick = param(parc, parv, 1);
	if (nick.empty()) {
		irc_send_numeric(c, 431, ":No nickname given");
		return;
	}
	std::string count_text = param(parc, parv, 2);
	long count = 0;
	std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
	std::string folded = irc_fold(nick);
	long found = 0;
	for (const WhowasEntry &e : g.whowas) {
		if (irc_fold(e.nick) != folded)
			continue;
		irc_send_numeric(c, 314, e.nick + " " + e.user + " " + e.hostname + " * :" + e.realname);
		irc_send_numeric(c, 312, e.nick + " " + me() + " :" + time_text(e.left));
		if (++found == count)
			break;
	}
	if (!found)
		irc_send_numeric(c, 406, one_param(nick) + " :There was no such nickname");
	irc_send_numeric(c, 369, one_param(nick) + " :End of WHOWAS");
}

} // namespace irc

} // namespace qrvn
