// Channel membership: JOIN, PART, KICK and NAMES, who is on a channel and with what status, and the end of a
// channel when its last member leaves.
#include "quorvane/irc/irc.h"

#include <algorithm>

namespace qrvn
{

// Keeps two sides of membership in step: a channel holds pointers to its members, ops, voices and
// invited clients, and a client record holds its channels and invites. A join passes the name
// check, the per-client maximum and join_refusal, then fills both sides and announces itself.
// PART, KICK, "JOIN 0" and a departing client all end in leave_channel, which deletes a channel
// once it is empty, so a Channel pointer must not be used after that call. Lines to the channel go
// out before the member is removed, so the one leaving receives them too.
std::string irc_member_prefix(const Channel *ch, const ClientRec *m, bool all)
{
	std::string out;
	if (irc::is_op(ch, m))
		out += '@';
	// An op who is also voiced gives "@+" when all is set and just "@" otherwise; a voiced member
	// without op gives "+" either way.
	if ((all || out.empty()) && irc::is_voiced(ch, m))
		out += '+';
	return out;
}

namespace irc
{

namespace
{

// A lone "#" is too short to pass. Spaces, commas and control bytes are refused under every
// setting, since they would break up a parameter or a comma list.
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
	// Setting 1 takes any bytes from 0x80 up, 2 has already refused them in the loop, and other
	// values require the name to be valid UTF-8.
	return iConf.allowed_channelchars == 1 || valid_utf8(name);
}

// The result points into c->invites, so it must not be kept past a change to that vector.
const ChannelInvite *find_invite(const ClientRec *c, const Channel *ch)
{
	auto it = std::find_if(c->invites.begin(), c->invites.end(),
	                       [ch](const ChannelInvite &i) { return i.channel == ch; });
	return it == c->invites.end() ? nullptr : &*it;
}

void drop_invite(ClientRec *c, Channel *ch)
{
	std::erase_if(c->invites, [ch](const ChannelInvite &i) { return i.channel == ch; });
	std::erase(ch->invited, c);
}

/* The numeric that refuses c entry, or 0 to let it in. Any invite, or an invite exception, passes +i; an invite
 * from an operator passes +l and +b too, so that an operator can bring someone into a full or banned channel. The
 * key is asked of everyone. */
int join_refusal(const Channel *ch, const ClientRec *c, const std::string &key)
{
	const ChannelInvite *invite = find_invite(c, ch);
	bool op_invite = invite && invite->by_op;
	if (banned(ch, c) && !op_invite)
		return 474;
	if (ch->invite_only && !invite && !invite_excepted(ch, c))
		return 473;
	if (!ch->key.empty() && key != ch->key)
		return 475;
	// A limit of 0 means none. With a limit of 5, the fifth client gets in and the sixth is
	// refused, because members is counted before the newcomer is added.
	if (ch->limit && ch->members.size() >= ch->limit && !op_invite)
		return 471;
	return 0;
}

// The text starts with " :" because the caller puts the channel name in front of it. The default
// case serves 475, the one other numeric join_refusal returns.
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

void send_names(ClientRec *c, Channel *ch)
{
	if (!visible_channel(ch, c)) {
		irc_send_numeric(c, 366, ch->name + " :End of /NAMES list");
		return;
	}
	// The head is repeated on each 353 line, and comparing line with it tells whether a name has
	// been added yet.
	std::string head = ":" + me() + " 353 " + c->nick + (ch->secret ? " @ " : " = ") + ch->name + " :";
	std::string line = head;
	const bool member = is_member(ch, c);
	for (ClientRec *m : ch->members) {
		if (!sees_member(member, m))
			continue;
		std::string entry =
		    irc_member_prefix(ch, m, all_prefixes(c)) + (names_userhost(c) ? prefix(m) : m->nick);
		// The 1 is the space before the entry and the 2 is room for the closing CR LF. The second
		// test keeps a first entry that is too long by itself from sending a line without names.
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

// The map key is the folded name, while ch->name keeps the case the creator typed. The new channel
// has an op but no members, so the caller must add c to it at once.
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
		irc_send_numeric(c, 479, one_param(name) + " :Illegal channel name");
		return;
	}
	Channel *ch = find_channel(name);
	if (ch && is_member(ch, c))
		return;
	// Checked before the invite is touched, so a client turned away here or by join_refusal keeps
	// its invite for another try.
	if (c->channels.size() >= size_t(g.settings.maxchannels)) {
		irc_send_numeric(c, 405, name + " :You have joined too many channels");
		return;
	}
	if (ch) {
		if (int refused = join_refusal(ch, c, key)) {
			irc_send_numeric(c, refused, ch->name + refusal_text(refused));
			return;
		}
		drop_invite(c, ch);
	} else {
		ch = create_channel(c, name);
	}
	// Added before the announcement, so the joiner receives its own JOIN line ahead of the topic
	// and the names.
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
	// leave_channel takes the channel off this vector, which ends the loop; the last element is
	// read afresh each time.
	while (!c->channels.empty()) {
		Channel *ch = c->channels.back();
		channel_send(ch, ":" + prefix(c) + " PART " + ch->name, c, nullptr);
		leave_channel(c, ch);
	}
}

void kick_one(ClientRec *c, Channel *ch, const std::string &nick, const std::string &reason)
{
	ClientRec *t = find_client(nick);
	if (!t || !is_member(ch, t)) {
		irc_send_numeric(c, 441, one_param(nick) + " " + ch->name + " :They aren't on that channel");
		return;
	}
	channel_send(ch, ":" + prefix(c) + " KICK " + ch->name + " " + t->nick + " :" + reason, c, nullptr);
	leave_channel(t, ch);
}

} // namespace

bool has(const std::vector<ClientRec *> &list, const ClientRec *c)
{
	return std::find(list.begin(), list.end(), c) != list.end();
}

/* The channel of that name; null after 403 when there is none. */
Channel *existing_channel(ClientRec *c, const std::string &name)
{
	Channel *ch = find_channel(name);
	if (!ch)
		irc_send_numeric(c, 403, one_param(name) + " :No such channel");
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

// Sends the 482 itself when it returns false, so callers simply stop.
bool require_op(ClientRec *c, Channel *ch)
{
	if (is_op(ch, c))
		return true;
	irc_send_numeric(c, 482, ch->name + " :You're not channel operator");
	return false;
}

// The flag says whether the viewer is on the channel: outsiders are not shown invisible members.
bool sees_member(bool member, const ClientRec *m)
{
	return member || !(m->client.user_modes & UMODE_INVISIBLE);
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

// A null except leaves nobody out. The recipients are gathered in a separate vector, which is
// handed over to send_to_all.
void channel_send(Channel *ch, const std::string &line, ClientRec *from, ClientRec *except)
{
	std::vector<ClientRec *> to;
	to.reserve(ch->members.size());
	for (ClientRec *m : ch->members)
		if (m != except)
			to.push_back(m);
	send_to_all(std::move(to), line, from);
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
		// Clients still holding an invite point at this channel, so those entries must go before
		// the delete or they would dangle. The map entry goes first too, as its key is computed
		// from ch->name.
		for (ClientRec *t : ch->invited)
			std::erase_if(t->invites, [ch](const ChannelInvite &i) { return i.channel == ch; });
		g.channels.erase(irc_fold(ch->name));
		delete ch;
	}
}

void add_invite(ClientRec *c, Channel *ch, bool by_op)
{
	for (ChannelInvite &i : c->invites)
		if (i.channel == ch) {
			// Inviting again never weakens an invite: once an operator has given one, a later
			// invite from an ordinary member leaves by_op set. Keeping one entry per channel also
			// keeps c in ch->invited just once.
			i.by_op = i.by_op || by_op;
			return;
		}
	c->invites.push_back({ch, by_op});
	ch->invited.push_back(c);
}

void channels_client_gone(ClientRec *c)
{
	while (!c->channels.empty())
		leave_channel(c, c->channels.back());
	// The channel pointers here are still valid, because leave_channel removes the invites to any
	// channel it deletes.
	for (const ChannelInvite &i : c->invites)
		std::erase(i.channel->invited, c);
	c->invites.clear();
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
	// Keys pair with names by position: for "#a,#b" with the single key "x", #a is tried with "x"
	// and #b with an empty key. The client is tested before each join, so a dead one joins nothing
	// more.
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
		// Looked up anew for each name, since the previous pass may have deleted its channel. If
		// "#a" comes up twice, the second gets 442, or 403 when the first part emptied the
		// channel.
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
		// The membership test also ends the command quietly once c has kicked itself.
		if (!ch || !is_member(ch, c))
			return;
		kick_one(c, ch, nick, reason);
	}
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
		// A name with no channel is answered with the closing 366 alone, the same numeric an
		// outsider gets for a secret channel.
		Channel *ch = find_channel(name);
		if (ch)
			send_names(c, ch);
		else
			irc_send_numeric(c, 366, one_param(name) + " :End of /NAMES list");
	}
}

} // namespace irc

} // namespace qrvn
