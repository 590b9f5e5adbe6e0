// Channels: membership, modes, bans and invites, and JOIN, PART, MODE, KICK, INVITE, TOPIC, NAMES and LIST.
#include "quorvane/irc/irc.h"

#include <algorithm>
#include <charconv>

namespace qrvn
{

std::string irc_member_prefix(const Channel *ch, const ClientRec *m, bool all)
{
	std::string out;
	if (irc::is_op(ch, m))
		out += '@';
	if ((all || out.empty()) && irc::is_voiced(ch, m))
		out += '+';
	return out;
}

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
			/* Let the last * take one more byte and try the rest of the mask again from there. */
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

std::string irc_ban_mask(const std::string &mask)
{
	size_t bang = mask.find('!'), at = mask.find('@');
	if (bang == std::string::npos && at == std::string::npos)
		return mask + "!*@*";
	if (bang == std::string::npos)
		return "*!" + mask;
	if (at == std::string::npos)
		return mask + "@*";
	return mask;
}

namespace irc
{

namespace
{

bool has(const std::vector<ClientRec *> &list, const ClientRec *c)
{
	return std::find(list.begin(), list.end(), c) != list.end();
}

/* The channel modes that are plain switches. */
struct Switch {
	char letter;
	bool Channel::*flag;
};
constexpr Switch SWITCHES[] = {{'i', &Channel::invite_only},
                               {'m', &Channel::moderated},
                               {'n', &Channel::no_external},
                               {'s', &Channel::secret},
                               {'t', &Channel::topic_ops}};
/* A MODE line to the channel is cut into several before its parameters could pass the line limit. */
constexpr size_t MODE_LINE_ARGS_MAX = 300;

bool banned(const Channel *ch, const ClientRec *c)
{
	std::string by_host = prefix(c);
	std::string by_ip = c->nick + "!" + c->user + "@" + (c->client.ip ? c->client.ip : "");
	for (const Ban &b : ch->bans)
		if (irc_mask_match(b.mask, by_host) || irc_mask_match(b.mask, by_ip))
			return true;
	return false;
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

/* The numeric that refuses c entry, or 0 to let it in. An invite passes +i only. */
int join_refusal(const Channel *ch, const ClientRec *c, const std::string &key)
{
	if (banned(ch, c))
		return 474;
	if (ch->invite_only && !has(ch->invited, c))
		return 473;
	if (!ch->key.empty() && key != ch->key)
		return 475;
	if (ch->limit && ch->members.size() >= ch->limit)
		return 471;
	return 0;
}

const char *refusal_text(int numeric)
{
	switch (numeric) {
	case 471:
		return " :Cannot join channel (+l)";
	case 473:
		return " :Cannot join channel (+i)";
	case 474:
		return " :Cannot join channel (+b)";
	default:
		return " :Cannot join channel (+k)";
	}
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

void send_names(ClientRec *c, Channel *ch)
{
	if (!visible_channel(ch, c)) {
		irc_send_numeric(c, 366, ch->name + " :End of /NAMES list");
		return;
	}
	std::string head = ":" + me() + " 353 " + c->nick + (ch->secret ? " @ " : " = ") + ch->name + " :";
	std::string line = head;
	for (ClientRec *m : ch->members) {
		if (!sees_member(ch, c, m))
			continue;
		std::string entry = irc_member_prefix(ch, m, all_prefixes(c)) + m->nick;
		if (line.size() + entry.size() + 1 > IRC_LINE_MAX - 2 && line != head) {
			send_to(c, line);
			line = head;
		}
		if (line != head)
			line += ' ';
		line += entry;
	}
	if (line != head)
		send_to(c, line);
	irc_send_numeric(c, 366, ch->name + " :End of /NAMES list");
}

Channel *create_channel(ClientRec *c, const std::string &name)
{
	Channel *ch = new Channel;
	ch->name = name;
	ch->created = time(nullptr);
	g.channels[irc_fold(name)] = ch;
	ch->ops.push_back(c);
	return ch;
}

void join_one(ClientRec *c, const std::string &name, const std::string &key)
{
	if (!valid_channel(name)) {
		irc_send_numeric(c, 479, name + " :Illegal channel name");
		return;
	}
	Channel *ch = find_channel(name);
	if (ch && is_member(ch, c))
		return;
	if (c->channels.size() >= size_t(g.settings.maxchannels)) {
		irc_send_numeric(c, 405, name + " :You have joined too many channels");
		return;
	}
	if (ch) {
		if (int refused = join_refusal(ch, c, key)) {
			irc_send_numeric(c, refused, ch->name + refusal_text(refused));
			return;
		}
		std::erase(ch->invited, c);
	} else {
		ch = create_channel(c, name);
	}
	ch->members.push_back(c);
	c->channels.push_back(ch);
	channel_send(ch, ":" + prefix(c) + " JOIN " + ch->name, c, nullptr);
	if (!c->away.empty())
		away_notify(c, ch);
	if (!ch->topic.empty())
		send_topic(c, ch);
	send_names(c, ch);
}

void part_all(ClientRec *c)
{
	while (!c->channels.empty()) {
		Channel *ch = c->channels.back();
		channel_send(ch, ":" + prefix(c) + " PART " + ch->name, c, nullptr);
		leave_channel(c, ch);
	}
}

/* The channel of that name; null after 403 when there is none. */
Channel *existing_channel(ClientRec *c, const std::string &name)
{
	Channel *ch = find_channel(name);
	if (!ch)
		irc_send_numeric(c, 403, name + " :No such channel");
	return ch;
}

/* The channel of that name when c is on it; null after the numeric that says why not. */
Channel *member_channel(ClientRec *c, const std::string &name)
{
	Channel *ch = existing_channel(c, name);
	if (!ch)
		return nullptr;
	if (!is_member(ch, c)) {
		irc_send_numeric(c, 442, ch->name + " :You're not on that channel");
		return nullptr;
	}
	return ch;
}

bool require_op(ClientRec *c, Channel *ch)
{
	if (is_op(ch, c))
		return true;
	irc_send_numeric(c, 482, ch->name + " :You're not channel operator");
	return false;
}

/* One MODE command on a channel as it is applied: its parameters, and the changes made so far. */
struct ModeRun {
	ClientRec *c = nullptr;
	Channel *ch = nullptr;
	int parc = 0;
	const char **parv = nullptr;
	int next = 3;         /* the next unused parameter */
	size_t with_args = 0; /* modes that took a parameter */
	bool refused = false; /* 482 sent once */
	bool listed = false;  /* the ban list sent once */
	std::string changes;
	std::string args;
	char sign = 0;
};

void announce(ModeRun &r)
{
	if (r.changes.empty())
		return;
	channel_send(r.ch, ":" + prefix(r.c) + " MODE " + r.ch->name + " " + r.changes + r.args, r.c, nullptr);
	r.changes.clear();
	r.args.clear();
	r.sign = 0;
}

void record(ModeRun &r, bool add, char letter, const std::string &arg = "")
{
	if (r.args.size() + arg.size() > MODE_LINE_ARGS_MAX)
		announce(r);
	char sign = add ? '+' : '-';
	if (sign != r.sign)
		r.changes += sign;
	r.sign = sign;
	r.changes += letter;
	if (!arg.empty())
		r.args += " " + arg;
}

/* The next parameter for a mode that takes one; false when there is none left or too many were taken. */
bool take_arg(ModeRun &r, std::string &out)
{
	if (r.next >= r.parc || !r.parv[r.next] || r.with_args >= MODES_PER_COMMAND)
		return false;
	out = r.parv[r.next++];
	r.with_args++;
	return !out.empty();
}

/* A parameter sent as the trailing one may hold spaces or begin with ':', which no list or MODE line could show:
 * the reader would take the rest of the line as that one parameter. */
bool one_word(const std::string &arg)
{
	return !arg.starts_with(':') &&
	       std::none_of(arg.begin(), arg.end(), [](unsigned char ch) { return ch <= ' ' || ch == 0x7F; });
}

bool may_change(ModeRun &r)
{
	if (is_op(r.ch, r.c))
		return true;
	if (!r.refused)
		irc_send_numeric(r.c, 482, r.ch->name + " :You're not channel operator");
	r.refused = true;
	return false;
}

void send_ban_list(ModeRun &r)
{
	if (r.listed)
		return;
	r.listed = true;
	if (visible_channel(r.ch, r.c))
		for (const Ban &b : r.ch->bans)
			irc_send_numeric(r.c, 367,
			                 r.ch->name + " " + b.mask + " " + b.set_by + " " + std::to_string(b.set_at));
	irc_send_numeric(r.c, 368, r.ch->name + " :End of channel ban list");
}

void mode_ban(ModeRun &r, bool add)
{
	std::string arg;
	if (!take_arg(r, arg)) {
		if (add)
			send_ban_list(r);
		return;
	}
	if (!may_change(r) || !one_word(arg))
		return;
	std::string mask = irc_ban_mask(arg);
	mask.resize(utf8_cut(mask, BANMASKLEN));
	auto same = std::find_if(r.ch->bans.begin(), r.ch->bans.end(),
	                         [&](const Ban &b) { return irc_fold(b.mask) == irc_fold(mask); });
	if (!add) {
		if (same == r.ch->bans.end())
			return;
		record(r, false, 'b', same->mask);
		r.ch->bans.erase(same);
		return;
	}
	if (same != r.ch->bans.end())
		return;
	if (r.ch->bans.size() >= MAXBANS) {
		irc_send_numeric(r.c, 478, r.ch->name + " " + mask + " :Channel ban list is full");
		return;
	}
	r.ch->bans.push_back({mask, r.c->nick, time(nullptr)});
	record(r, true, 'b', mask);
}

void mode_status(ModeRun &r, bool add, char letter)
{
	std::string nick;
	if (!take_arg(r, nick))
		return;
	ClientRec *t = find_client(nick);
	if (!t || !t->registered) {
		irc_send_numeric(r.c, 401, nick + " :No such nick/channel");
		return;
	}
	if (!is_member(r.ch, t)) {
		irc_send_numeric(r.c, 441, t->nick + " " + r.ch->name + " :They aren't on that channel");
		return;
	}
	if (!may_change(r))
		return;
	std::vector<ClientRec *> &list = letter == 'o' ? r.ch->ops : r.ch->voices;
	if (add == has(list, t))
		return;
	if (add)
		list.push_back(t);
	else
		std::erase(list, t);
	record(r, add, letter, t->nick);
}

void invalid_param(ModeRun &r, char letter, const std::string &arg, const char *why)
{
	irc_send_numeric(r.c, 696, r.ch->name + " " + letter + " " + arg + " :" + why);
}

void mode_key(ModeRun &r, bool add)
{
	std::string key;
	bool given = take_arg(r, key);
	if (!may_change(r))
		return;
	if (!add) {
		if (r.ch->key.empty())
			return;
		r.ch->key.clear();
		record(r, false, 'k', "*");
		return;
	}
	if (!given)
		return;
	if (key.size() > KEYLEN || key.find(',') != std::string::npos || !one_word(key)) {
		invalid_param(r, 'k', key, "Invalid key");
		return;
	}
	r.ch->key = key;
	record(r, true, 'k', key);
}

void mode_limit(ModeRun &r, bool add)
{
	if (!add) {
		if (may_change(r) && r.ch->limit) {
			r.ch->limit = 0;
			record(r, false, 'l');
		}
		return;
	}
	std::string text;
	if (!take_arg(r, text) || !may_change(r))
		return;
	size_t limit = 0;
	auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), limit);
	if (err != std::errc() || end != text.data() + text.size() || limit == 0) {
		invalid_param(r, 'l', text, "Invalid limit");
		return;
	}
	r.ch->limit = limit;
	record(r, true, 'l', std::to_string(limit));
}

void mode_switch(ModeRun &r, bool add, char letter)
{
	const Switch *s = std::find_if(std::begin(SWITCHES), std::end(SWITCHES),
	                               [letter](const Switch &sw) { return sw.letter == letter; });
	if (s == std::end(SWITCHES)) {
		irc_send_numeric(r.c, 472, std::string(1, letter) + " :is unknown mode char to me");
		return;
	}
	if (!may_change(r) || r.ch->*s->flag == add)
		return;
	r.ch->*s->flag = add;
	record(r, add, letter);
}

void apply_mode(ModeRun &r, bool add, char letter)
{
	switch (letter) {
	case 'b':
		mode_ban(r, add);
		return;
	case 'o':
	case 'v':
		mode_status(r, add, letter);
		return;
	case 'k':
		mode_key(r, add);
		return;
	case 'l':
		mode_limit(r, add);
		return;
	default:
		mode_switch(r, add, letter);
	}
}

void send_channel_modes(ClientRec *c, Channel *ch)
{
	std::string modes = "+", args;
	for (const Switch &s : SWITCHES)
		if (ch->*s.flag)
			modes += s.letter;
	if (!ch->key.empty()) {
		modes += 'k';
		args += " " + (is_member(ch, c) ? ch->key : std::string("*"));
	}
	if (ch->limit) {
		modes += 'l';
		args += " " + std::to_string(ch->limit);
	}
	irc_send_numeric(c, 324, ch->name + " " + modes + args);
	irc_send_numeric(c, 329, ch->name + " " + std::to_string(ch->created));
}

void kick_one(ClientRec *c, Channel *ch, const std::string &nick, const std::string &reason)
{
	ClientRec *t = find_client(nick);
	if (!t || !is_member(ch, t)) {
		irc_send_numeric(c, 441, nick + " " + ch->name + " :They aren't on that channel");
		return;
	}
	channel_send(ch, ":" + prefix(c) + " KICK " + ch->name + " " + t->nick + " :" + reason, c, nullptr);
	leave_channel(t, ch);
}

void list_one(ClientRec *c, const Channel *ch)
{
	if (!visible_channel(ch, c))
		return;
	irc_send_numeric(c, 322, ch->name + " " + std::to_string(ch->members.size()) + " :" + ch->topic);
}

} // namespace

bool sees_member(const Channel *ch, const ClientRec *c, const ClientRec *m)
{
	return is_member(ch, c) || !(m->client.user_modes & UMODE_INVISIBLE);
}

bool is_member(const Channel *ch, const ClientRec *c)
{
	return has(ch->members, c);
}

bool is_op(const Channel *ch, const ClientRec *c)
{
	return has(ch->ops, c);
}

bool is_voiced(const Channel *ch, const ClientRec *c)
{
	return has(ch->voices, c);
}

void channel_send(Channel *ch, const std::string &line, ClientRec *from, ClientRec *except)
{
	for (ClientRec *m : ch->members)
		if (m != except)
			send_to(m, line, from);
}

bool can_send(const Channel *ch, const ClientRec *c)
{
	if (!is_member(ch, c))
		return !ch->no_external && !banned(ch, c) && !ch->moderated;
	if (is_op(ch, c) || is_voiced(ch, c))
		return true;
	return !ch->moderated && !banned(ch, c);
}

const Channel *silencing_ban(const ClientRec *c)
{
	for (const Channel *ch : c->channels)
		if (!is_op(ch, c) && !is_voiced(ch, c) && banned(ch, c))
			return ch;
	return nullptr;
}

bool visible_channel(const Channel *ch, const ClientRec *c)
{
	return !ch->secret || is_member(ch, c);
}

void leave_channel(ClientRec *c, Channel *ch)
{
	std::erase(ch->members, c);
	std::erase(ch->ops, c);
	std::erase(ch->voices, c);
	std::erase(c->channels, ch);
	if (ch->members.empty()) {
		g.channels.erase(irc_fold(ch->name));
		delete ch;
	}
}

void channels_client_gone(ClientRec *c)
{
	while (!c->channels.empty())
		leave_channel(c, c->channels.back());
	for (auto &[name, ch] : g.channels)
		std::erase(ch->invited, c);
}

void channel_mode(ClientRec *c, int parc, const char *parv[])
{
	Channel *ch = existing_channel(c, param(parc, parv, 1));
	if (!ch)
		return;
	std::string modes = param(parc, parv, 2);
	if (modes.empty()) {
		send_channel_modes(c, ch);
		return;
	}
	ModeRun r;
	r.c = c;
	r.ch = ch;
	r.parc = parc;
	r.parv = parv;
	bool add = true;
	for (char m : modes) {
		if (m == '+' || m == '-')
			add = m == '+';
		else
			apply_mode(r, add, m);
	}
	announce(r);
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
		part_all(c);
		return;
	}
	std::vector<std::string> keys = split_commas(param(parc, parv, 2));
	std::vector<std::string> names = split_commas(list);
	for (size_t i = 0; i < names.size() && !is_dead(c); i++)
		join_one(c, names[i], i < keys.size() ? keys[i] : "");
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
		Channel *ch = member_channel(c, name);
		if (!ch)
			continue;
		channel_send(ch, ":" + prefix(c) + " PART " + ch->name + (reason.empty() ? "" : " :" + reason), c,
		             nullptr);
		leave_channel(c, ch);
	}
}

void cmd_kick(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	if (param(parc, parv, 2).empty()) {
		irc_send_numeric(c, 461, "KICK :Not enough parameters");
		return;
	}
	Channel *ch = member_channel(c, param(parc, parv, 1));
	if (!ch || !require_op(c, ch))
		return;
	std::string reason = param(parc, parv, 3);
	if (reason.empty())
		reason = c->nick;
	reason.resize(utf8_cut(reason, KICKLEN));
	/* A kick that empties the channel deletes it: look it up again for each nick. */
	std::string name = ch->name;
	for (const std::string &nick : split_commas(param(parc, parv, 2))) {
		ch = find_channel(name);
		if (!ch || !is_member(ch, c))
			return;
		kick_one(c, ch, nick, reason);
	}
}

void cmd_invite(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string nick = param(parc, parv, 1), name = param(parc, parv, 2);
	if (name.empty()) {
		irc_send_numeric(c, 461, "INVITE :Not enough parameters");
		return;
	}
	ClientRec *t = find_client(nick);
	if (!t || !t->registered) {
		irc_send_numeric(c, 401, nick + " :No such nick/channel");
		return;
	}
	Channel *ch = member_channel(c, name);
	if (!ch || (ch->invite_only && !require_op(c, ch)))
		return;
	if (is_member(ch, t)) {
		irc_send_numeric(c, 443, t->nick + " " + ch->name + " :is already on channel");
		return;
	}
	if (!has(ch->invited, t))
		ch->invited.push_back(t);
	irc_send_numeric(c, 341, t->nick + " " + ch->name);
	if (!t->away.empty())
		irc_send_numeric(c, 301, t->nick + " :" + t->away);
	send_to(t, ":" + prefix(c) + " INVITE " + t->nick + " :" + ch->name, c);
}

void cmd_topic(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string name = param(parc, parv, 1);
	if (name.empty()) {
		irc_send_numeric(c, 461, "TOPIC :Not enough parameters");
		return;
	}
	Channel *ch = existing_channel(c, name);
	if (!ch)
		return;
	bool query = parc < 3 || !parv[2];
	if (query && visible_channel(ch, c)) {
		send_topic(c, ch);
		return;
	}
	if (!is_member(ch, c)) {
		irc_send_numeric(c, 442, ch->name + " :You're not on that channel");
		return;
	}
	if (ch->topic_ops && !require_op(c, ch))
		return;
	std::string topic = parv[2];
	ch->topic = topic.substr(0, utf8_cut(topic, TOPICLEN));
	ch->topic_by = prefix(c);
	ch->topic_time = time(nullptr);
	channel_send(ch, ":" + prefix(c) + " TOPIC " + ch->name + " :" + ch->topic, c, nullptr);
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

void cmd_list(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string list = param(parc, parv, 1);
	irc_send_numeric(c, 321, "Channel :Users  Name");
	if (list.empty()) {
		for (const auto &[name, ch] : g.channels)
			list_one(c, ch);
	} else {
		for (const std::string &name : split_commas(list))
			if (const Channel *ch = find_channel(name))
				list_one(c, ch);
	}
	irc_send_numeric(c, 323, ":End of /LIST");
}

} // namespace irc

} // namespace qrvn
