// Who is who: WHO by channel, nick or mask, in its plain and its WHOX form, and WHOIS.
#include "quorvane/irc/irc.h"

#include <algorithm>

namespace qrvn
{

namespace irc
{

namespace
{

/* What a WHO asks for: the fields of its %-form (empty: the plain 352 reply) and the token echoed by t. */
struct WhoQuery {
	std::string fields;
	std::string token;
};

/* The WHOX fields in the order every 354 reply puts them, whatever order the query gave. */
constexpr std::string_view WHOX_ORDER = "tcuihsnfdlaor";
/* The query type a client names itself: at most three digits. */
constexpr size_t WHOX_TOKEN_MAX = 3;

/* "%fields[,token]" read into q; q.fields stays empty for a parameter that is no WHOX query. */
void whox_query(const std::string &text, WhoQuery &q)
{
	if (text.empty() || text[0] != '%')
		return;
	size_t comma = text.find(',');
	std::string letters = text.substr(1, comma == std::string::npos ? std::string::npos : comma - 1);
	for (char f : WHOX_ORDER)
		if (letters.find(f) != std::string::npos)
			q.fields += f;
	q.token = comma == std::string::npos ? "" : text.substr(comma + 1);
	if (q.token.empty() || q.token.size() > WHOX_TOKEN_MAX ||
	    q.token.find_first_not_of("0123456789") != std::string::npos)
		q.token = "0";
}

/* H here or G away, * an IRC operator, B a bot, then t's status on the channel. */
std::string who_flags(const ClientRec *c, const ClientRec *t, const Channel *ch)
{
	std::string flags = t->away.empty() ? "H" : "G";
	if (is_oper(t))
		flags += '*';
	if (t->client.user_modes & UMODE_BOT)
		flags += 'B';
	if (ch)
		flags += irc_member_prefix(ch, t, all_prefixes(c));
	return flags;
}

/* The address of t as c may see it: its own and an operator's view are real, others get a placeholder. */
std::string who_ip(const ClientRec *c, const ClientRec *t)
{
	if (c != t && !is_oper(c))
		return "255.255.255.255";
	return client_display_host(t->client.ip ? t->client.ip : "");
}

std::string whox_field(char f, const ClientRec *c, const ClientRec *t, const Channel *ch, const WhoQuery &q)
{
	switch (f) {
	case 't':
		return q.token;
	case 'c':
		return ch ? ch->name : "*";
	case 'u':
		return t->user;
	case 'i':
		return who_ip(c, t);
	case 'h':
		return t->hostname;
	case 's':
		return me();
	case 'n':
		return t->nick;
	case 'f':
		return who_flags(c, t, ch);
	case 'd':
		return "0";
	case 'l':
		return std::to_string(now_s() - t->last_message);
	case 'a':
		return "0"; /* no account: the server has no services */
	case 'o':
		return "n/a";
	default:
		return ":" + t->realname;
	}
}

/* 352 for t, or 354 with the fields a WHOX query asked for. */
void who_reply(ClientRec *c, ClientRec *t, const Channel *ch, const WhoQuery &q)
{
	if (q.fields.empty()) {
		irc_send_numeric(c, 352,
		                 (ch ? ch->name : "*") + " " + t->user + " " + t->hostname + " " + me() + " " +
		                     t->nick + " " + who_flags(c, t, ch) + " :0 " + t->realname);
		return;
	}
	std::string reply;
	for (char f : q.fields)
		reply += (reply.empty() ? "" : " ") + whox_field(f, c, t, ch, q);
	irc_send_numeric(c, 354, reply);
}

bool shares_channel(ClientRec *c, ClientRec *t)
{
	return std::any_of(c->channels.begin(), c->channels.end(), [t](const Channel *ch) { return is_member(ch, t); });
}

/* WHO by a mask on nick, user, host, real name or server; an invisible user only for those sharing a channel. */
void who_mask(ClientRec *c, const std::string &mask, const WhoQuery &q)
{
	bool all = mask.empty() || mask == "*" || mask == "0" || irc_mask_match(mask, me());
	for (ClientRec *t : g.clients) {
		if (!t->registered || is_dead(t))
			continue;
		if (t != c && (t->client.user_modes & UMODE_INVISIBLE) && !shares_channel(c, t))
			continue;
		if (all || irc_mask_match(mask, t->nick) || irc_mask_match(mask, t->user) ||
		    irc_mask_match(mask, t->hostname) || irc_mask_match(mask, t->realname))
			who_reply(c, t, nullptr, q);
	}
}

/* 319 with t's channels that c may see, in as many lines as the line limit needs: a member of many long channels
 * would pass it, and a cut would leave a channel's name half there. */
void send_whois_channels(ClientRec *c, ClientRec *t)
{
	std::vector<std::string> chans;
	for (Channel *ch : t->channels)
		if (visible_channel(ch, c))
			chans.push_back(irc_member_prefix(ch, t, all_prefixes(c)) + ch->name);
	if (chans.empty())
		return;
	/* ":server 319 nick target :" before the channels, and CR LF after them. */
	const size_t room = IRC_LINE_MAX - 2 - (me().size() + c->nick.size() + t->nick.size() + 9);
	for (const std::string &line : word_lines(chans, room))
		irc_send_numeric(c, 319, t->nick + " :" + line);
}

} // namespace

void cmd_who(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string mask = param(parc, parv, 1);
	WhoQuery q;
	whox_query(param(parc, parv, 2), q);
	ClientRec *named = mask.empty() ? nullptr : find_client(mask);
	if (!mask.empty() && mask[0] == '#') {
		Channel *ch = find_channel(mask);
		if (ch && visible_channel(ch, c)) {
			const bool member = is_member(ch, c);
			for (ClientRec *m : ch->members)
				if (sees_member(member, m))
					who_reply(c, m, ch, q);
		}
	} else if (named && named->registered) {
		/* A nick asked for by name is no search: +i hides a user from masks only. */
		who_reply(c, named, nullptr, q);
	} else {
		who_mask(c, mask, q);
	}
	irc_send_numeric(c, 315, one_param(mask) + " :End of /WHO list");
}

void cmd_whois(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string nick = param(parc, parv, parc > 2 ? 2 : 1);
	if (nick.empty()) {
		irc_send_numeric(c, 431, ":No nickname given");
		return;
	}
	ClientRec *t = find_client(nick);
	if (!t || !t->registered) {
		irc_send_numeric(c, 401, one_param(nick) + " :No such nick/channel");
		irc_send_numeric(c, 318, one_param(nick) + " :End of /WHOIS list");
		return;
	}
	irc_send_numeric(c, 311, t->nick + " " + t->user + " " + t->hostname + " * :" + t->realname);
	send_whois_channels(c, t);
	irc_send_numeric(c, 312, t->nick + " " + me() + " :" + g.settings.me_info);
	if (is_oper(t))
		irc_send_numeric(c, 313, t->nick + " :is an IRC operator");
	if (t->client.user_modes & UMODE_BOT)
		irc_send_numeric(c, 335, t->nick + " :is a bot");
	if (!t->away.empty())
		irc_send_numeric(c, 301, t->nick + " :" + t->away);
	if (t == c)
		irc_send_numeric(c, 378,
		                 t->nick + " :is connecting from *@" + t->hostname + " " +
		                     client_display_host(t->client.ip ? t->client.ip : ""));
	if (t->client.user_modes & UMODE_SECURE)
		irc_send_numeric(c, 671, t->nick + " :is using a secure connection");
	irc_send_numeric(c, 317,
	                 t->nick + " " + std::to_string(now_s() - t->last_message) + " " +
	                     std::to_string(time(nullptr) - (now_s() - t->connected_at)) +
	                     " :seconds idle, signon time");
	irc_send_numeric(c, 318, t->nick + " :End of /WHOIS list");
}

} // namespace irc

} // namespace qrvn
