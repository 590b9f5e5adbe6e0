// Channel modes and their lists: MODE on a channel, its ban, exception and invite exception lists, and whom a
// channel's bans and modes keep out or silence.
#include "quorvane/irc/irc.h"

#include <algorithm>
#include <charconv>
#include <set>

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
constexpr Switch SWITCHES[] = {{'C', &Channel::no_ctcp},     {'i', &Channel::invite_only}, {'m', &Channel::moderated},
                               {'n', &Channel::no_external}, {'s', &Channel::secret},      {'t', &Channel::topic_ops}};
/* The channel modes that are lists of masks, each shown with its own numerics. The three share one limit. */
struct ListMode {
	char letter;
	std::vector<Ban> Channel::*list;
	int entry_numeric;
	int end_numeric;
	const char *end_text;
	bool extbans; /* its masks may be extended bans */
};
constexpr ListMode LISTS[] = {
    {'b', &Channel::bans, 367, 368, "End of channel ban list", true},
    {'e', &Channel::excepts, 348, 349, "End of channel exception list", true},
    {'I', &Channel::invexes, 346, 347, "End of Channel Invite Exception List", false},
};
/* The extended ban "m:mask" silences the members it matches while they are not voiced; they may still join. */
constexpr char EXTBAN_MUTE = 'm';
/* A MODE line to the channel is cut into several before its parameters could pass the line limit. */
constexpr size_t MODE_LINE_ARGS_MAX = 300;

/* One MODE command on a channel as it is applied: its parameters, and the changes made so far. */
struct ModeRun {
	ClientRec *c = nullptr;
	Channel *ch = nullptr;
	int parc = 0;
	const char **parv = nullptr;
	int next = 3;                  /* the next unused parameter */
	size_t with_args = 0;          /* modes that took a parameter */
	bool refused = false;          /* 482 sent once */
	std::string listed;            /* the lists already sent, by letter */
	std::set<std::string> unknown; /* the unknown mode characters answered, as their 472 shows them */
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

/* Whether a parameter is left that the MODES limit keeps from being taken. */
bool past_limit(const ModeRun &r)
{
	return r.with_args >= MODES_PER_COMMAND && r.next < r.parc && r.parv[r.next];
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

void send_list(ModeRun &r, const ListMode &lm)
{
	if (r.listed.find(lm.letter) != std::string::npos)
		return;
	r.listed += lm.letter;
	if (visible_channel(r.ch, r.c))
		for (const Ban &b : r.ch->*lm.list)
			irc_send_numeric(r.c, lm.entry_numeric,
			                 r.ch->name + " " + b.mask + " " + b.set_by + " " + std::to_string(b.set_at));
	irc_send_numeric(r.c, lm.end_numeric, r.ch->name + " :" + lm.end_text);
}

/* The extended ban type of a mask, or 0 for a plain one. */
char extban_type(std::string_view mask)
{
	return mask.size() >= 2 && mask[1] == ':' && mask[0] == EXTBAN_MUTE ? mask[0] : 0;
}

/* A list's entry as it is kept: completed to nick!user@host, after its extended ban type where the list takes
 * those; empty when nothing is left to match. */
std::string list_mask(const std::string &arg, bool extbans)
{
	size_t type = extbans && extban_type(arg) ? 2 : 0;
	if (arg.size() == type)
		return "";
	std::string mask = arg.substr(0, type) + irc_ban_mask(arg.substr(type));
	mask.resize(utf8_cut(mask, BANMASKLEN + type));
	return mask;
}

size_t list_entries(const Channel *ch)
{
	return ch->bans.size() + ch->excepts.size() + ch->invexes.size();
}

void mode_list(ModeRun &r, bool add, const ListMode &lm)
{
	std::string arg;
	if (!take_arg(r, arg)) {
		/* A letter without a mask asks for the list; one whose mask is past the limit is dropped with it. */
		if (add && !past_limit(r))
			send_list(r, lm);
		return;
	}
	if (!may_change(r) || !one_word(arg))
		return;
	std::string mask = list_mask(arg, lm.extbans);
	if (mask.empty())
		return;
	std::vector<Ban> &list = r.ch->*lm.list;
	auto same =
	    std::find_if(list.begin(), list.end(), [&](const Ban &b) { return irc_fold(b.mask) == irc_fold(mask); });
	if (!add) {
		if (same == list.end())
			return;
		record(r, false, lm.letter, same->mask);
		list.erase(same);
		return;
	}
	if (same != list.end())
		return;
	if (list_entries(r.ch) >= MAXBANS) {
		irc_send_numeric(r.c, 478, r.ch->name + " " + lm.letter + " :Channel list is full");
		return;
	}
	list.push_back({mask, r.c->nick, time(nullptr)});
	record(r, true, lm.letter, mask);
}

void mode_status(ModeRun &r, bool add, char letter)
{
	std::string nick;
	if (!take_arg(r, nick))
		return;
	ClientRec *t = find_client(nick);
	if (!t || !t->registered) {
		irc_send_numeric(r.c, 401, one_param(nick) + " :No such nick/channel");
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

/* The refused parameter is shown only when it is one word that leaves the reply within the line limit: anything
 * else would break the reply into several parameters, or be cut with its reason. */
void invalid_param(ModeRun &r, char letter, const std::string &arg, const char *why)
{
	const std::string after = " :" + std::string(why);
	std::string text = r.ch->name + " " + letter + " " + arg + after;
	const size_t line = (":" + me() + " 696 " + r.c->nick + " " + text + "\r\n").size();
	if (!one_word(arg) || line > IRC_LINE_MAX)
		text = r.ch->name + " " + letter + " *" + after;
	irc_send_numeric(r.c, 696, text);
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

/* One 472 for each unknown character a command names, however often: a mode string of hundreds of them gets no more
 * answers than there are characters to show. Only a visible ASCII character is shown; any other is "*", so that
 * neither a control byte nor part of a UTF-8 character is sent alone, and all of them are answered once. */
void unknown_mode(ModeRun &r, char letter)
{
	const bool shown = letter > ' ' && letter <= '~' && letter != ':';
	const std::string echo = shown ? std::string(1, letter) : "*";
	if (r.unknown.insert(echo).second)
		irc_send_numeric(r.c, 472, echo + " :is unknown mode char to me");
}

void mode_switch(ModeRun &r, bool add, char letter)
{
	const Switch *s = std::find_if(std::begin(SWITCHES), std::end(SWITCHES),
	                               [letter](const Switch &sw) { return sw.letter == letter; });
	if (s == std::end(SWITCHES)) {
		unknown_mode(r, letter);
		return;
	}
	if (!may_change(r) || r.ch->*s->flag == add)
		return;
	r.ch->*s->flag = add;
	record(r, add, letter);
}

void apply_mode(ModeRun &r, bool add, char letter)
{
	for (const ListMode &lm : LISTS)
		if (lm.letter == letter) {
			mode_list(r, add, lm);
			return;
		}
	switch (letter) {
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

/* Whether an entry of that extended ban type (0: a plain mask) matches c by its host or its address. */
bool list_matches(const std::vector<Ban> &list, const ClientRec *c, char type)
{
	if (list.empty())
		return false;
	std::string by_host = prefix(c);
	std::string by_ip = c->nick + "!" + c->user + "@" + (c->client.ip ? c->client.ip : "");
	for (const Ban &b : list) {
		std::string_view mask = b.mask;
		if (extban_type(mask) != type)
			continue;
		if (type)
			mask.remove_prefix(2);
		if (irc_mask_match(mask, by_host) || irc_mask_match(mask, by_ip))
			return true;
	}
	return false;
}

/* A ban or a mute that no exception of its kind lifts: c may not speak unless voiced. */
bool silenced(const Channel *ch, const ClientRec *c)
{
	for (char type : {'\0', EXTBAN_MUTE})
		if (list_matches(ch->bans, c, type) && !list_matches(ch->excepts, c, type))
			return true;
	return false;
}

/* A CTCP other than ACTION, which +C keeps out while /me still works. */
bool blocked_ctcp(std::string_view text)
{
	if (!text.starts_with('\x01'))
		return false;
	return text.substr(1, text.find_first_of(" \x01", 1) - 1) != "ACTION";
}

} // namespace

bool banned(const Channel *ch, const ClientRec *c)
{
	return list_matches(ch->bans, c, 0) && !list_matches(ch->excepts, c, 0);
}

bool invite_excepted(const Channel *ch, const ClientRec *c)
{
	return list_matches(ch->invexes, c, 0);
}

bool can_send(const Channel *ch, const ClientRec *c, std::string_view text)
{
	if (ch->no_ctcp && blocked_ctcp(text))
		return false;
	if (!is_member(ch, c))
		return !ch->no_external && !silenced(ch, c) && !ch->moderated;
	if (is_op(ch, c) || is_voiced(ch, c))
		return true;
	return !ch->moderated && !silenced(ch, c);
}

const Channel *silencing_ban(const ClientRec *c)
{
	for (const Channel *ch : c->channels)
		if (!is_op(ch, c) && !is_voiced(ch, c) && silenced(ch, c))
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
