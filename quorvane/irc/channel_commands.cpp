// The channel commands beside membership and modes: TOPIC, INVITE and LIST.
#include "quorvane/irc/irc.h"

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

void list_one(ClientRec *c, const Channel *ch)
{
	if (!visible_channel(ch, c))
		return;
	irc_send_numeric(c, 322, ch->name + " " + std::to_string(ch->members.size()) + " :" + ch->topic);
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
	add_invite(t, ch, is_op(ch, c));
	irc_send_numeric(c, 341, t->nick + " " + ch->name);
	if (!t->away.empty())
		irc_send_numeric(c, 301, t->nick + " :" + t->away);
	std::string line = ":" + prefix(c) + " INVITE " + t->nick + " :" + ch->name;
	send_to(t, line, c);
	for (ClientRec *m : ch->members)
		if (m != c && (m->caps & CAP_INVITE_NOTIFY))
			send_to(m, line, c);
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
