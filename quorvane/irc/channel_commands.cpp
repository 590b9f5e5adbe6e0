// The channel commands beside membership and modes: TOPIC, INVITE and LIST.
#include "quorvane/irc/irc.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace qrvn
{

namespace irc
{

namespace
{

/* INVITE alone: the invites c holds. */
void send_invites(ClientRec *c)
{
	for (const ChannelInvite &i : c->invites)
		irc_send_numeric(c, 336, i.channel->name);
	irc_send_numeric(c, 337, ":End of /INVITE list");
}

/* One condition of a LIST filter: ">n" and "<n" on the members, "C>n" and "C<n" on the minutes since the channel
 * was made, "T>n" and "T<n" on the minutes since its topic was set. */
struct ListBound {
	char field; /* 'U', 'C' or 'T' */
	bool more;  /* more than value, else fewer */
	int64_t value;
};

/* What LIST was asked: shown are the channels that match one of masks (any when there is none), none of
 * excluded ("!mask") and every bound. */
struct ListQuery {
	std::vector<std::string> masks;
	std::vector<std::string> excluded;
	std::vector<ListBound> bounds;
};

/* False when item is no bound: it is then a mask. */
bool parse_bound(const std::string &item, ListBound &out)
{
	size_t at = item.size() > 1 && (item[0] == 'C' || item[0] == 'T') ? 1 : 0;
	if (at >= item.size() || (item[at] != '<' && item[at] != '>'))
		return false;
	int64_t value = 0;
	const char *end = item.data() + item.size();
	auto [stop, err] = std::from_chars(item.data() + at + 1, end, value);
	if (err != std::errc() || stop != end || value < 0)
		return false;
	out = {at ? item[0] : 'U', item[at] == '>', value};
	return true;
}

ListQuery parse_list(const std::string &text)
{
	ListQuery q;
	for (const std::string &item : split_commas(text)) {
		ListBound bound;
		if (parse_bound(item, bound))
			q.bounds.push_back(bound);
		else if (item.size() > 1 && item[0] == '!')
			q.excluded.push_back(item.substr(1));
		else
			q.masks.push_back(item);
	}
	return q;
}

bool meets(const ListBound &b, const Channel *ch, time_t now)
{
	constexpr int64_t MINUTE = 60;
	int64_t have = int64_t(ch->members.size()), limit = b.value;
	if (b.field != 'U') {
		/* A channel without a topic has no time of one to compare. */
		if (b.field == 'T' && ch->topic.empty())
			return false;
		have = now - (b.field == 'C' ? ch->created : ch->topic_time);
		limit = b.value > INT64_MAX / MINUTE ? INT64_MAX : b.value * MINUTE;
	}
	return b.more ? have > limit : have < limit;
}

bool listed(const ListQuery &q, const Channel *ch, time_t now)
{
	auto matches = [ch](const std::string &mask) { return irc_mask_match(mask, ch->name); };
	return (q.masks.empty() || std::any_of(q.masks.begin(), q.masks.end(), matches)) &&
	       std::none_of(q.excluded.begin(), q.excluded.end(), matches) &&
	       std::all_of(q.bounds.begin(), q.bounds.end(), [&](const ListBound &b) { return meets(b, ch, now); });
}

void list_one(ClientRec *c, const Channel *ch, const ListQuery &q, time_t now)
{
	if (!visible_channel(ch, c) || !listed(q, ch, now))
		return;
	irc_send_numeric(c, 322, ch->name + " " + std::to_string(ch->members.size()) + " :" + ch->topic);
}

/* Masks that are all plain names are looked up, in the order given, instead of walking every channel. */
bool only_names(const ListQuery &q)
{
	return !q.masks.empty() && std::none_of(q.masks.begin(), q.masks.end(), [](const std::string &m) {
		return m.find_first_of("*?") != std::string::npos;
	});
}

} // namespace

void send_topic(ClientRec *c, Channel *ch)
{
	if (ch->topic.empty()) {
		irc_send_numeric(c, 331, ch->name + " :No topic is set");
		return;
	}
	irc_send_numeric(c, 332, ch->name + " :" + ch->topic);
	irc_send_numeric(c, 333, ch->name + " " + ch->topic_by + " " + std::to_string(ch->topic_time));
}

void cmd_invite(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string nick = param(parc, parv, 1), name = param(parc, parv, 2);
	if (nick.empty()) {
		send_invites(c);
		return;
	}
	if (name.empty()) {
		irc_send_numeric(c, 461, "INVITE :Not enough parameters");
		return;
	}
	ClientRec *t = find_client(nick);
	if (!t || !t->registered) {
		irc_send_numeric(c, 401, one_param(nick) + " :No such nick/channel");
		return;
	}
	Channel *ch = member_channel(c, name);
	if (!ch || (ch->invite_only && !require_op(c, ch)))
		return;
	if (is_member(ch, t)) {
		irc_send_numeric(c, 443, t->nick + " " + ch->name + " :is already on channel");
		return;
	}
	add_invite(t, ch, is_op(ch, c));
	irc_send_numeric(c, 341, t->nick + " " + ch->name);
	if (!t->away.empty())
		irc_send_numeric(c, 301, t->nick + " :" + t->away);
	std::string line = ":" + prefix(c) + " INVITE " + t->nick + " :" + ch->name;
	send_to(t, line, c);
	std::vector<ClientRec *> to;
	for (ClientRec *m : ch->members)
		if (m != c && (m->caps & CAP_INVITE_NOTIFY))
			to.push_back(m);
	send_to_all(std::move(to), line, c);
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

void cmd_list(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	ListQuery q = parse_list(param(parc, parv, 1));
	time_t now = time(nullptr);
	irc_send_numeric(c, 321, "Channel :Users  Name");
	if (only_names(q)) {
		for (const std::string &name : q.masks)
			if (const Channel *ch = find_channel(name))
				list_one(c, ch, q, now);
	} else {
		for (const auto &[name, ch] : g.channels)
			list_one(c, ch, q, now);
	}
	irc_send_numeric(c, 323, ":End of /LIST");
}

} // namespace irc

} // namespace qrvn
