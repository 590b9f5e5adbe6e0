// User modes: the letters a user may set, MODE on a nick (and the dispatch of MODE on a channel), and the mode text
// of the welcome.
#include "quorvane/irc/irc.h"

namespace qrvn
{

namespace irc
{

namespace
{

/* The user modes in the order a mode string shows them; settable: a user may set and unset it with MODE. */
struct UserMode {
	char letter;
	const long *bit;
	bool settable;
};
const UserMode USER_MODES[] = {{'B', &UMODE_BOT, true},
                               {'i', &UMODE_INVISIBLE, true},
                               {'o', &UMODE_OPER, false},
                               {'w', &UMODE_WALLOPS, true},
                               {'z', &UMODE_SECURE, false}};

const UserMode *find_user_mode(char letter)
{
	for (const UserMode &m : USER_MODES)
		if (m.letter == letter)
			return &m;
	return nullptr;
}

} // namespace

std::string user_mode_text(long modes)
{
	std::string s = "+";
	for (const UserMode &m : USER_MODES)
		if (modes & *m.bit)
			s += m.letter;
	return s;
}

namespace
{

void user_mode(ClientRec *c, int parc, const char *parv[])
{
	std::string target = param(parc, parv, 1);
	ClientRec *t = find_client(target);
	if (!t) {
		irc_send_numeric(c, 401, one_param(target) + " :No such nick/channel");
		return;
	}
	if (t != c) {
		irc_send_numeric(c, 502, ":Can't change mode for other users");
		return;
	}
	std::string modes = param(parc, parv, 2);
	if (modes.empty()) {
		irc_send_numeric(c, 221, user_mode_text(c->client.user_modes));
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
		const UserMode *mode = find_user_mode(m);
		/* +z follows the connection, and +o comes only with OPER: neither is the user's to set. */
		if (!mode || !mode->settable) {
			unknown = unknown || !mode;
			continue;
		}
		bool has = c->client.user_modes & *mode->bit;
		if (add && !has) {
			c->client.user_modes |= *mode->bit;
			added += m;
		} else if (!add && has) {
			c->client.user_modes &= ~*mode->bit;
			removed += m;
		}
	}
	lusers_recount(c);
	if (unknown)
		irc_send_numeric(c, 501, ":Unknown MODE flag");
	if (added.empty() && removed.empty())
		return;
	std::string change = (added.empty() ? "" : "+" + added) + (removed.empty() ? "" : "-" + removed);
	send_to(c, ":" + c->nick + " MODE " + c->nick + " :" + change);
}

} // namespace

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
	channel_mode(c, parc, parv);
}

} // namespace irc

} // namespace qrvn
