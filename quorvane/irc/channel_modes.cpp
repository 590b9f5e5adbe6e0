// Channel modes and their lists: MODE on a channel, the ban list, and whom a channel's bans and modes silence.
#include "quorvane/irc/irc.h"

#include <algorithm>
#include <charconv>

namespace qrvn
{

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

/* The refused parameter is shown only when it is one word: anything else would break the reply into several
 * parameters. */
void invalid_param(ModeRun &r, char letter, const std::string &arg, const char *why)
{
	irc_send_numeric(r.c, 696, r.ch->name + " " + letter + " " + (one_word(arg) ? arg : "*") + " :" + why);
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
		/* A key is a secret even when refused: it is never repeated back. */
		invalid_param(r, 'k', "*", "Invalid key");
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

} // namespace

bool banned(const Channel *ch, const ClientRec *c)
{
	std::string by_host = prefix(c);
	std::string by_ip = c->nick + "!" + c->user + "@" + (c->client.ip ? c->client.ip : "");
	for (const Ban &b : ch->bans)
		if (irc_mask_match(b.mask, by_host) || irc_mask_match(b.mask, by_ip))
			return true;
	return false;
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

} // namespace irc

} // namespace qrvn
