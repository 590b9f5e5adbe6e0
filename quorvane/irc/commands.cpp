// The IRC commands of the server: registration, CAP, messages, channels, WHOIS, MODE, MOTD and pings.
#include "quorvane/server.h"

#include "build_stamp.h"

#include <algorithm>
#include <cstring>

long UMODE_SECURE = 1L << 1;

namespace qrvn
{

namespace
{

std::string me()
{
	return g.settings.me_name;
}

std::string prefix(const ClientRec *c)
{
	return c->nick + "!" + c->user + "@" + c->hostname;
}

std::string param(int parc, const char *parv[], int i)
{
	return i < parc && parv[i] ? parv[i] : "";
}

void send_to(ClientRec *c, const std::string &line, ClientRec *from = nullptr, const OutTags *tags = nullptr)
{
	if (!is_dead(c))
		send_line(c, line, from, tags);
}

std::string mode_text(long modes)
{
	std::string s = "+";
	if (modes & UMODE_INVISIBLE)
		s += 'i';
	if (modes & UMODE_OPER)
		s += 'o';
	if (modes & UMODE_SECURE)
		s += 'z';
	return s;
}

bool is_op(const Channel *ch, const ClientRec *c)
{
	return std::find(ch->ops.begin(), ch->ops.end(), c) != ch->ops.end();
}

bool is_member(const Channel *ch, const ClientRec *c)
{
	return std::find(ch->members.begin(), ch->members.end(), c) != ch->members.end();
}

Channel *find_channel(const std::string &name)
{
	auto it = g.channels.find(irc_fold(name));
	return it == g.channels.end() ? nullptr : it->second;
}

ClientRec *find_client(const std::string &nick)
{
	auto it = g.nicks.find(irc_fold(nick));
	return it == g.nicks.end() ? nullptr : it->second;
}

void channel_send(Channel *ch, const std::string &line, ClientRec *from, ClientRec *except)
{
	for (ClientRec *m : ch->members)
		if (m != except)
			send_to(m, line, from);
}

/* Every client that shares a channel with c, once each, without c. */
std::vector<ClientRec *> peers(ClientRec *c)
{
	std::vector<ClientRec *> out;
	for (Channel *ch : c->channels)
		for (ClientRec *m : ch->members)
			if (m != c && std::find(out.begin(), out.end(), m) == out.end())
				out.push_back(m);
	return out;
}

void leave_channel(ClientRec *c, Channel *ch)
{
	std::erase(ch->members, c);
	std::erase(ch->ops, c);
	std::erase(c->channels, ch);
	if (ch->members.empty()) {
		g.channels.erase(irc_fold(ch->name));
		delete ch;
	}
}

std::vector<std::string> split_commas(const std::string &s)
{
	std::vector<std::string> out;
	size_t start = 0;
	while (start <= s.size()) {
		size_t comma = s.find(',', start);
		std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
		if (!item.empty())
			out.push_back(item);
		if (comma == std::string::npos)
			break;
		start = comma + 1;
	}
	return out;
}

bool valid_utf8(const std::string &s)
{
	char scratch[1];
	return qrvn_utf8_make_valid(s.c_str(), scratch, sizeof scratch, 0) == s.c_str();
}

bool valid_nick(const std::string &nick)
{
	if (nick.empty() || (nick[0] >= '0' && nick[0] <= '9') || nick[0] == '-')
		return false;
	bool high_allowed = !g.settings.nickchar_sets.empty();
	for (unsigned char ch : nick) {
		if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
			continue;
		if (strchr("[]\\`_^{|}-", ch) && ch)
			continue;
		if (ch >= 0x80 && high_allowed)
			continue;
		return false;
	}
	return non_utf8_nick_chars_in_use || valid_utf8(nick);
}

bool valid_channel(const std::string &name)
{
	if (name.size() < 2 || name.size() > CHANNELLEN || name[0] != '#')
		return false;
	for (unsigned char ch : name) {
		if (ch <= ' ' || ch == ',' || ch == 0x7F)
			return false;
		if (ch >= 0x80 && iConf.allowed_channelchars == 2)
			return false;
	}
	return iConf.allowed_channelchars == 1 || valid_utf8(name);
}

void send_names(ClientRec *c, Channel *ch)
{
	std::string head = ":" + me() + " 353 " + c->nick + " = " + ch->name + " :";
	std::string line = head;
	for (ClientRec *m : ch->members) {
		std::string entry = (is_op(ch, m) ? "@" : "") + m->nick;
		if (line.size() + entry.size() + 1 > IRC_LINE_MAX - 2 && line != head) {
			send_to(c, line);
			line = head;
		}
		if (line != head)
			line += ' ';
		line += entry;
	}
	send_to(c, line);
	irc_send_numeric(c, 366, ch->name + " :End of /NAMES list");
}

void send_topic(ClientRec *c, Channel *ch)
{
	if (ch->topic.empty()) {
		irc_send_numeric(c, 331, ch->name + " :No topic is set");
		return;
	}
	irc_send_numeric(c, 332, ch->name + " :" + ch->topic);
	irc_send_numeric(c, 333, ch->name + " " + ch->topic_by + " " + std::to_string(ch->topic_time));
}

void send_motd(ClientRec *c)
{
	if (g.motd.empty()) {
		irc_send_numeric(c, 422, ":MOTD File is missing");
		return;
	}
	irc_send_numeric(c, 375, ":- " + me() + " Message of the Day -");
	for (const std::string &line : g.motd)
		irc_send_numeric(c, 372, ":- " + line);
	irc_send_numeric(c, 376, ":End of /MOTD command.");
}

void cmd_nick(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string nick = param(parc, parv, 1);
	if (nick.empty()) {
		irc_send_numeric(c, 431, ":No nickname given");
		return;
	}
	nick.resize(utf8_cut(nick, NICKLEN));
	if (!valid_nick(nick)) {
		irc_send_numeric(c, 432, nick + " :Erroneous Nickname");
		return;
	}
	ClientRec *holder = find_client(nick);
	if (holder && holder != c) {
		irc_send_numeric(c, 433, nick + " :Nickname is already in use");
		return;
	}
	if (nick == c->nick)
		return;
	if (c->nick_given && find_client(c->nick) == c)
		g.nicks.erase(irc_fold(c->nick));
	g.nicks[irc_fold(nick)] = c;
	if (c->registered) {
		std::string line = ":" + prefix(c) + " NICK :" + nick;
		send_to(c, line, c);
		for (ClientRec *p : peers(c))
			send_to(p, line, c);
	}
	c->nick = nick;
	c->nick_given = true;
	irc_try_register(c);
}

void cmd_user(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	if (parc < 5 || param(parc, parv, 1).empty()) {
		irc_send_numeric(c, 461, "USER :Not enough parameters");
		return;
	}
	if (c->user_given)
		return;
	std::string ident;
	for (char ch : param(parc, parv, 1))
		if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
		    ch == '-' || ch == '.')
			ident += ch;
	if (ident.empty())
		ident = "user";
	c->user = "~" + ident.substr(0, USERLEN - 1);
	c->realname = param(parc, parv, 4);
	c->user_given = true;
	irc_try_register(c);
}

void cmd_ping(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	if (param(parc, parv, 1).empty()) {
		irc_send_numeric(c, 409, ":No origin specified");
		return;
	}
	send_to(c, ":" + me() + " PONG " + me() + " :" + param(parc, parv, 1));
}

void cmd_pong(Client *, MessageTag *, int, const char *[])
{
}

void cmd_quit(Client *client, MessageTag *, int parc, const char *parv[])
{
	std::string text = param(parc, parv, 1);
	dead_socket(client, text.empty() ? "Quit" : ("Quit: " + text).c_str());
}

void join_one(ClientRec *c, const std::string &name)
{
	if (!valid_channel(name)) {
		irc_send_numeric(c, 479, name + " :Illegal channel name");
		return;
	}
	Channel *ch = find_channel(name);
	if (ch && is_member(ch, c))
		return;
	if (!ch) {
		ch = new Channel;
		ch->name = name;
		ch->created = time(nullptr);
		g.channels[irc_fold(name)] = ch;
		ch->ops.push_back(c);
	}
	ch->members.push_back(c);
	c->channels.push_back(ch);
	channel_send(ch, ":" + prefix(c) + " JOIN " + ch->name, c, nullptr);
	if (!ch->topic.empty())
		send_topic(c, ch);
	send_names(c, ch);
}

void cmd_join(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string list = param(parc, parv, 1);
	if (list.empty()) {
		irc_send_numeric(c, 461, "JOIN :Not enough parameters");
		return;
	}
	if (list == "0") {
		while (!c->channels.empty()) {
			Channel *ch = c->channels.back();
			channel_send(ch, ":" + prefix(c) + " PART " + ch->name, c, nullptr);
			leave_channel(c, ch);
		}
		return;
	}
	for (const std::string &name : split_commas(list))
		join_one(c, name);
}

void cmd_part(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string list = param(parc, parv, 1);
	if (list.empty()) {
		irc_send_numeric(c, 461, "PART :Not enough parameters");
		return;
	}
	std::string reason = param(parc, parv, 2);
	for (const std::string &name : split_commas(list)) {
		Channel *ch = find_channel(name);
		if (!ch) {
			irc_send_numeric(c, 403, name + " :No such channel");
			continue;
		}
		if (!is_member(ch, c)) {
			irc_send_numeric(c, 442, ch->name + " :You're not on that channel");
			continue;
		}
		channel_send(ch, ":" + prefix(c) + " PART " + ch->name + (reason.empty() ? "" : " :" + reason), c,
		             nullptr);
		leave_channel(c, ch);
	}
}

/* What one PRIVMSG, NOTICE or TAGMSG carries to each of its recipients. */
struct Delivery {
	ClientRec *from;
	std::string verb;
	std::string text;
	OutTags tags;
	bool tags_only; /* TAGMSG: only for clients of message-tags */
};

/* echo: the sender's own copy, which only a client of echo-message gets. */
void deliver(const Delivery &d, ClientRec *to, const std::string &target, bool echo)
{
	if (echo && !(to->caps & CAP_ECHO_MESSAGE))
		return;
	if (d.tags_only && !(to->caps & CAP_MESSAGE_TAGS))
		return;
	std::string line = ":" + prefix(d.from) + " " + d.verb + " " + target;
	send_to(to, d.tags_only ? line : line + " :" + d.text, d.from, &d.tags);
}

void deliver_to(const Delivery &d, const std::string &target, bool notice)
{
	ClientRec *c = d.from;
	if (target[0] == '#') {
		Channel *ch = find_channel(target);
		if (!ch) {
			if (!notice)
				irc_send_numeric(c, 403, target + " :No such channel");
			return;
		}
		if (!is_member(ch, c)) {
			if (!notice)
				irc_send_numeric(c, 404, ch->name + " :Cannot send to channel");
			return;
		}
		for (ClientRec *m : ch->members)
			deliver(d, m, ch->name, m == c);
		return;
	}
	ClientRec *to = find_client(target);
	if (!to || !to->registered) {
		if (!notice)
			irc_send_numeric(c, 401, target + " :No such nick/channel");
		return;
	}
	deliver(d, to, to->nick, false);
	if (to != c)
		deliver(d, c, to->nick, true);
}

void message(Client *client, MessageTag *mtags, int parc, const char *parv[], const char *verb, bool notice)
{
	ClientRec *c = rec(client);
	std::string targets = param(parc, parv, 1);
	Delivery d{c, verb, param(parc, parv, 2), {tags_time_now(), mtags ? mtags->client_only : ""}, false};
	d.tags_only = d.verb == "TAGMSG";
	if (targets.empty()) {
		if (!notice)
			irc_send_numeric(c, 411, std::string(":No recipient given (") + verb + ")");
		return;
	}
	if (d.text.empty() && !d.tags_only) {
		if (!notice)
			irc_send_numeric(c, 412, ":No text to send");
		return;
	}
	for (const std::string &target : split_commas(targets))
		deliver_to(d, target, notice);
}

void cmd_privmsg(Client *client, MessageTag *mtags, int parc, const char *parv[])
{
	message(client, mtags, parc, parv, "PRIVMSG", false);
}

void cmd_notice(Client *client, MessageTag *mtags, int parc, const char *parv[])
{
	message(client, mtags, parc, parv, "NOTICE", true);
}

void cmd_tagmsg(Client *client, MessageTag *mtags, int parc, const char *parv[])
{
	message(client, mtags, parc, parv, "TAGMSG", false);
}

void cmd_names(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string list = param(parc, parv, 1);
	if (list.empty()) {
		irc_send_numeric(c, 366, "* :End of /NAMES list");
		return;
	}
	for (const std::string &name : split_commas(list)) {
		Channel *ch = find_channel(name);
		if (ch)
			send_names(c, ch);
		else
			irc_send_numeric(c, 366, name + " :End of /NAMES list");
	}
}

void cmd_topic(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string name = param(parc, parv, 1);
	if (name.empty()) {
		irc_send_numeric(c, 461, "TOPIC :Not enough parameters");
		return;
	}
	Channel *ch = find_channel(name);
	if (!ch) {
		irc_send_numeric(c, 403, name + " :No such channel");
		return;
	}
	if (parc < 3 || !parv[2]) {
		send_topic(c, ch);
		return;
	}
	if (!is_member(ch, c)) {
		irc_send_numeric(c, 442, ch->name + " :You're not on that channel");
		return;
	}
	std::string topic = parv[2];
	ch->topic = topic.substr(0, utf8_cut(topic, TOPICLEN));
	ch->topic_by = prefix(c);
	ch->topic_time = time(nullptr);
	channel_send(ch, ":" + prefix(c) + " TOPIC " + ch->name + " :" + ch->topic, c, nullptr);
}

void user_mode(ClientRec *c, int parc, const char *parv[])
{
	std::string target = param(parc, parv, 1);
	ClientRec *t = find_client(target);
	if (!t) {
		irc_send_numeric(c, 401, target + " :No such nick/channel");
		return;
	}
	if (t != c) {
		irc_send_numeric(c, 502, ":Can't change mode for other users");
		return;
	}
	std::string modes = param(parc, parv, 2);
	if (modes.empty()) {
		irc_send_numeric(c, 221, mode_text(c->client.user_modes));
		return;
	}
	bool add = true;
	std::string added, removed;
	bool unknown = false;
	for (char m : modes) {
		if (m == '+' || m == '-') {
			add = m == '+';
			continue;
		}
		if (m == 'o' && !add && (c->client.user_modes & UMODE_OPER)) {
			c->client.user_modes &= ~UMODE_OPER;
			c->oper_name.clear();
			removed += m;
			continue;
		}
		if (m != 'i') {
			/* +z follows the connection, and +o comes only with OPER: neither is the user's to set. */
			unknown = unknown || (m != 'z' && m != 'o');
			continue;
		}
		bool has = c->client.user_modes & UMODE_INVISIBLE;
		if (add && !has) {
			c->client.user_modes |= UMODE_INVISIBLE;
			added += m;
		} else if (!add && has) {
			c->client.user_modes &= ~UMODE_INVISIBLE;
			removed += m;
		}
	}
	if (unknown)
		irc_send_numeric(c, 501, ":Unknown MODE flag");
	if (added.empty() && removed.empty())
		return;
	std::string change = (added.empty() ? "" : "+" + added) + (removed.empty() ? "" : "-" + removed);
	send_to(c, ":" + c->nick + " MODE " + c->nick + " :" + change);
}

void cmd_mode(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string target = param(parc, parv, 1);
	if (target.empty()) {
		irc_send_numeric(c, 461, "MODE :Not enough parameters");
		return;
	}
	if (target[0] != '#') {
		user_mode(c, parc, parv);
		return;
	}
	Channel *ch = find_channel(target);
	if (!ch) {
		irc_send_numeric(c, 403, target + " :No such channel");
		return;
	}
	std::string modes = param(parc, parv, 2);
	if (modes.empty()) {
		irc_send_numeric(c, 324, ch->name + " +");
		irc_send_numeric(c, 329, ch->name + " " + std::to_string(ch->created));
		return;
	}
	if (modes == "b" || modes == "+b") {
		irc_send_numeric(c, 368, ch->name + " :End of channel ban list");
		return;
	}
	for (char m : modes)
		if (m != '+' && m != '-')
			irc_send_numeric(c, 472, std::string(1, m) + " :is unknown mode char to me");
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
		irc_send_numeric(c, 401, nick + " :No such nick/channel");
		irc_send_numeric(c, 318, nick + " :End of /WHOIS list");
		return;
	}
	irc_send_numeric(c, 311, t->nick + " " + t->user + " " + t->hostname + " * :" + t->realname);
	std::string chans;
	for (Channel *ch : t->channels)
		chans += (chans.empty() ? "" : " ") + std::string(is_op(ch, t) ? "@" : "") + ch->name;
	if (!chans.empty())
		irc_send_numeric(c, 319, t->nick + " :" + chans);
	irc_send_numeric(c, 312, t->nick + " " + me() + " :" + g.settings.me_info);
	if (t == c)
		irc_send_numeric(c, 378,
		                 t->nick + " :is connecting from *@" + t->hostname + " " +
		                     client_display_host(t->client.ip ? t->client.ip : ""));
	if (t->client.user_modes & UMODE_SECURE)
		irc_send_numeric(c, 671, t->nick + " :is using a secure connection");
	irc_send_numeric(c, 317,
	                 t->nick + " " + std::to_string(now_s() - t->last_active) + " " +
	                     std::to_string(time(nullptr) - (now_s() - t->connected_at)) +
	                     " :seconds idle, signon time");
	irc_send_numeric(c, 318, t->nick + " :End of /WHOIS list");
}

void who_reply(ClientRec *c, ClientRec *t, const std::string &channel, bool op)
{
	irc_send_numeric(c, 352,
	                 channel + " " + t->user + " " + t->hostname + " " + me() + " " + t->nick + " H" +
	                     (op ? "@" : "") + " :0 " + t->realname);
}

void cmd_who(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string mask = param(parc, parv, 1);
	if (!mask.empty() && mask[0] == '#') {
		if (Channel *ch = find_channel(mask))
			for (ClientRec *m : ch->members)
				who_reply(c, m, ch->name, is_op(ch, m));
	} else if (ClientRec *t = find_client(mask); t && t->registered) {
		who_reply(c, t, "*", false);
	}
	irc_send_numeric(c, 315, (mask.empty() ? "*" : mask) + " :End of /WHO list");
}

void cmd_motd(Client *client, MessageTag *, int, const char *[])
{
	send_motd(rec(client));
}

} // namespace

bool irc_mask_match(std::string_view mask, std::string_view text)
{
	std::string m = irc_fold(mask), t = irc_fold(text);
	size_t mi = 0, ti = 0, star = std::string::npos, resume = 0;
	while (ti < t.size()) {
		if (mi < m.size() && m[mi] == '*') {
			star = mi++;
			resume = ti;
		} else if (mi < m.size() && (m[mi] == '?' || m[mi] == t[ti])) {
			mi++;
			ti++;
		} else if (star != std::string::npos) {
			/* The last * takes one byte more, and the rest of the mask is tried again from there. */
			mi = star + 1;
			ti = ++resume;
		} else {
			return false;
		}
	}
	while (mi < m.size() && m[mi] == '*')
		mi++;
	return mi == m.size();
}

void irc_send_numeric(ClientRec *c, int numeric, const std::string &text)
{
	char num[8];
	snprintf(num, sizeof num, "%03d", numeric);
	send_to(c, ":" + me() + " " + num + " " + c->nick + " " + text);
}

void irc_try_register(ClientRec *c)
{
	if (c->registered || !c->nick_given || !c->user_given || c->cap_negotiating || is_dead(c))
		return;
	if (!limits_registering(c))
		return;
	if (c->client.flags & CLIENT_FLAG_DNS_PENDING)
		return;
	std::string ip = c->client.ip ? c->client.ip : "";
	struct hostent *he = c->local.host_lookup;
	c->hostname = he && he->h_name && *he->h_name ? he->h_name : client_display_host(ip);
	c->registered = true;
	c->last_active = now_s();
	if (c->listener && c->listener->settings.tls) {
		c->client.user_modes |= UMODE_SECURE;
		for (Hook *h = Hooks[HOOKTYPE_SECURE_CONNECT]; h; h = h->next)
			hook_as<int (*)(Client *)>(h)(&c->client);
	}
	std::string version = std::string("Quorvane-") + QUORVANE_VERSION;
	irc_send_numeric(c, 1, ":Welcome to the " + std::string(NETWORK_NAME) + " IRC Network " + prefix(c));
	irc_send_numeric(c, 2, ":Your host is " + me() + ", running version " + version);
	char created[64];
	struct tm tm;
	gmtime_r(&g.started, &tm);
	strftime(created, sizeof created, "%a %b %d %Y at %H:%M:%S UTC", &tm);
	irc_send_numeric(c, 3, std::string(":This server was created ") + created);
	irc_send_numeric(c, 4, me() + " " + version + " ioz o");
	irc_send_numeric(c, 5,
	                 "CASEMAPPING=ascii CHANTYPES=# PREFIX=(o)@ NETWORK=" + std::string(NETWORK_NAME) +
	                     " NICKLEN=" + std::to_string(NICKLEN) + " CHANNELLEN=" + std::to_string(CHANNELLEN) +
	                     " TOPICLEN=" + std::to_string(TOPICLEN) + " CHANMODES=,,, :are supported by this server");
	send_motd(c);
	if (c->client.user_modes)
		send_to(c, ":" + c->nick + " MODE " + c->nick + " :" + mode_text(c->client.user_modes));
	log_line(ULOG_INFO, "connect", "LOCAL_CLIENT_CONNECT",
	         "client connecting: " + prefix(c) + " [" + ip + "]" +
	             (c->client.user_modes & UMODE_SECURE ? " [secure]" : ""));
}

void irc_client_gone(ClientRec *c, const std::string &reason)
{
	if (c->registered) {
		std::string line = ":" + prefix(c) + " QUIT :" + reason;
		for (ClientRec *p : peers(c))
			send_to(p, line, c);
	}
	while (!c->channels.empty())
		leave_channel(c, c->channels.back());
	if (c->nick_given && find_client(c->nick) == c)
		g.nicks.erase(irc_fold(c->nick));
}

void irc_ping_tick(ClientRec *c)
{
	int freq = c->local.connection_class ? c->local.connection_class->ping_frequency : 90;
	time_t idle = now_s() - c->last_active;
	if (!c->ping_sent && idle >= freq) {
		c->ping_sent = true;
		send_to(c, "PING :" + me());
		return;
	}
	if (c->ping_sent && idle >= 2 * freq)
		dead_socket(&c->client, ("Ping timeout: " + std::to_string(idle) + " seconds").c_str());
}

void irc_register_commands()
{
	irc_register_cap();
	irc_register_opers();
	constexpr int ANY = CMD_UNREGISTERED | CMD_USER;
	CommandAdd(nullptr, "NICK", cmd_nick, 1, ANY);
	CommandAdd(nullptr, "USER", cmd_user, 4, ANY);
	CommandAdd(nullptr, "PING", cmd_ping, 2, ANY);
	CommandAdd(nullptr, "PONG", cmd_pong, 2, ANY);
	CommandAdd(nullptr, "QUIT", cmd_quit, 1, ANY);
	CommandAdd(nullptr, "JOIN", cmd_join, 2, CMD_USER);
	CommandAdd(nullptr, "PART", cmd_part, 2, CMD_USER);
	CommandAdd(nullptr, "PRIVMSG", cmd_privmsg, 2, CMD_USER);
	CommandAdd(nullptr, "NOTICE", cmd_notice, 2, CMD_USER);
	CommandAdd(nullptr, "TAGMSG", cmd_tagmsg, 1, CMD_USER);
	CommandAdd(nullptr, "NAMES", cmd_names, 1, CMD_USER);
	CommandAdd(nullptr, "TOPIC", cmd_topic, 2, CMD_USER);
	CommandAdd(nullptr, "MODE", cmd_mode, 3, CMD_USER);
	CommandAdd(nullptr, "WHOIS", cmd_whois, 2, CMD_USER);
	CommandAdd(nullptr, "WHO", cmd_who, 2, CMD_USER);
	CommandAdd(nullptr, "MOTD", cmd_motd, 1, CMD_USER);
}

} // namespace qrvn
