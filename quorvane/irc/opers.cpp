// IRC operators: OPER against the oper blocks, the commands their blocks allow (KILL, REHASH, DIE), and WALLOPS.
#include "quorvane/irc/irc.h"
#include "quorvane/util/passwd.h"

namespace qrvn
{

using namespace irc;

namespace
{

/* Each failed OPER holds the client's next commands back this long: guessing a password costs time. */
constexpr long FAILED_OPER_LAG_MS = 2000;

/* Password checks of every client together; OPER beyond it is refused before any hashing. */
PasswdBudget oper_checks;

const OperSettings *find_oper(const std::string &name)
{
	for (const OperSettings &o : g.settings.opers)
		if (o.name == name)
			return &o;
	return nullptr;
}

bool host_allowed(const OperSettings &o, const ClientRec *c)
{
	if (o.masks.empty())
		return true;
	std::string ip = c->client.ip ? c->client.ip : "";
	for (const std::string &mask : o.masks)
		if (irc_mask_match(mask, c->user + "@" + c->hostname) || irc_mask_match(mask, c->user + "@" + ip))
			return true;
	return false;
}

void oper_failed(ClientRec *c, const std::string &name, const std::string &why)
{
	log_line(ULOG_WARNING, "oper", "OPER_FAILED",
	         "failed OPER attempt by " + prefix(c) + " [" + (c->client.ip ? c->client.ip : "") + "] for '" + name +
	             "': " + why);
	add_fake_lag(&c->client, FAILED_OPER_LAG_MS);
}

void oper_up(ClientRec *c, const OperSettings &o)
{
	bool was = is_oper(c);
	c->oper_name = o.name;
	c->client.user_modes |= UMODE_OPER;
	lusers_recount(c);
	irc_send_numeric(c, 381, ":You are now an IRC operator");
	if (!was)
		send_to(c, ":" + c->nick + " MODE " + c->nick + " :+o");
	log_line(ULOG_INFO, "oper", "OPER_UP",
	         prefix(c) + " [" + (c->client.ip ? c->client.ip : "") + "] is now an operator (oper '" + o.name +
	             "')");
}

/* The end of an OPER whose password the worker checked against hash, answered with the OPER's label. The block is
 * looked up again: a rehash may have changed or removed it meanwhile. Then the client's later commands run. */
void oper_checked(ClientRec *c, const std::string &name, const std::string &hash, bool matched,
                  const std::string &label)
{
	if (is_dead(c))
		return;
	const bool labelled = label_resume(c, label);
	const OperSettings *o = find_oper(name);
	if (!o || o->password != hash || !host_allowed(*o, c)) {
		oper_failed(c, name, "the oper block changed during the password check");
		irc_send_numeric(c, 491, ":No O-lines for your host");
	} else if (!matched) {
		oper_failed(c, name, "wrong password");
		irc_send_numeric(c, 464, ":Password incorrect");
	} else {
		oper_up(c, *o);
	}
	if (labelled)
		label_end();
	irc_hold(c, HOLD_WORKER, false);
}

void cmd_oper(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	const std::string name = param(parc, parv, 1);
	/* Taken from the parameter itself: a std::string copy of it would end unwiped. */
	const Secret password(parc > 2 && parv[2] ? parv[2] : "");
	if (name.empty() || password.empty()) {
		irc_send_numeric(c, 461, "OPER :Not enough parameters");
		return;
	}
	const OperSettings *o = find_oper(name);
	if (!o || !host_allowed(*o, c)) {
		oper_failed(c, name, o ? "host not allowed" : "no such oper block");
		irc_send_numeric(c, 491, ":No O-lines for your host");
		return;
	}
	if (!oper_checks.take(now_ms(), passwd_rounds(o->password))) {
		oper_failed(c, name, "too many password checks this second");
		irc_send_numeric(c, 491, ":Too many OPER attempts on the server, try again in a moment");
		return;
	}
	/* The hash takes a good part of a second: the worker gets copies (the password's wiped with the job, run or
	 * dropped), and the client's later commands wait for its answer, so that they see the OPER done. */
	const std::string hash = o->password;
	const std::string label = label_defer(c);
	const bool queued = worker_post(c, [c, name, password, hash, label]() -> WorkDone {
		const bool matched = passwd_verify(password.view(), hash);
		return [c, name, hash, matched, label] { oper_checked(c, name, hash, matched, label); };
	});
	if (!queued) {
		label_resume(c, label);
		oper_failed(c, name, "the password check could not be started");
		irc_send_numeric(c, 491, ":Cannot check passwords now, try again in a moment");
		return;
	}
	irc_hold(c, HOLD_WORKER, true);
}

/* Whether the client's oper block allows the command; else 481. */
bool allowed(ClientRec *c, bool OperSettings::*right, const char *command)
{
	const OperSettings *o = is_oper(c) ? find_oper(c->oper_name) : nullptr;
	if (!o) {
		irc_send_numeric(c, 481, ":Permission Denied- You're not an IRC operator");
		return false;
	}
	if (!(o->*right)) {
		irc_send_numeric(c, 481, std::string(":Permission Denied- Your oper block does not allow ") + command);
		return false;
	}
	return true;
}

void cmd_kill(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string nick = param(parc, parv, 1), reason = param(parc, parv, 2);
	if (nick.empty()) {
		irc_send_numeric(c, 461, "KILL :Not enough parameters");
		return;
	}
	if (!allowed(c, &OperSettings::can_kill, "KILL"))
		return;
	ClientRec *victim = find_client(nick);
	if (!victim || !victim->registered) {
		irc_send_numeric(c, 401, one_param(nick) + " :No such nick/channel");
		return;
	}
	if (reason.empty())
		reason = "No reason given";
	/* The victim's reason wraps it in "Killed (nick (...))". */
	reason.resize(utf8_cut(reason, QUIT_REASON_MAX - 12 - c->nick.size()));
	log_line(ULOG_INFO, "oper", "KILL", prefix(c) + " killed " + prefix(victim) + ": " + reason);
	send_to(victim, ":" + prefix(c) + " KILL " + victim->nick + " :" + reason);
	dead_socket(&victim->client, ("Killed (" + c->nick + " (" + reason + "))").c_str());
}

/* The oper who asked sees each message of the rehash, then whether the new configuration runs. */
void tell_rehash_outcome(ClientRec *c, const RehashOutcome &outcome)
{
	for (const std::string &message : outcome.messages)
		send_to(c, ":" + g.settings.me_name + " NOTICE " + c->nick + " :*** REHASH " + message);
	send_to(c, ":" + g.settings.me_name + " NOTICE " + c->nick + " :*** REHASH " + outcome.verdict);
}

void cmd_rehash(Client *client, MessageTag *, int, const char *[])
{
	ClientRec *c = rec(client);
	if (!allowed(c, &OperSettings::can_rehash, "REHASH"))
		return;
	std::string file = config_path.empty() ? "(built-in configuration)" : config_path;
	irc_send_numeric(c, 382, file + " :Rehashing");
	log_line(ULOG_INFO, "oper", "REHASH_BY_OPER", prefix(c) + " is rehashing the server");
	tell_rehash_outcome(c, server_rehash(prefix(c) + " (oper " + c->oper_name + ")"));
}

void cmd_wallops(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string text = param(parc, parv, 1);
	if (text.empty()) {
		irc_send_numeric(c, 461, "WALLOPS :Not enough parameters");
		return;
	}
	if (!is_oper(c)) {
		irc_send_numeric(c, 481, ":Permission Denied- You're not an IRC operator");
		return;
	}
	std::string line = ":" + prefix(c) + " WALLOPS :" + text;
	std::vector<ClientRec *> to;
	for (ClientRec *t : g.clients)
		if (t->registered && (t->client.user_modes & UMODE_WALLOPS))
			to.push_back(t);
	send_to_all(std::move(to), line, c);
}

void cmd_die(Client *client, MessageTag *, int, const char *[])
{
	ClientRec *c = rec(client);
	if (!allowed(c, &OperSettings::can_die, "DIE"))
		return;
	log_line(ULOG_INFO, "oper", "DIE", prefix(c) + " is shutting the server down");
	g.shutting_down = true;
	loop_stop();
}

} // namespace

void irc_register_opers()
{
	CommandAdd(nullptr, "OPER", cmd_oper, 2, CMD_USER);
	CommandAdd(nullptr, "KILL", cmd_kill, 2, CMD_USER);
	CommandAdd(nullptr, "REHASH", cmd_rehash, 0, CMD_USER);
	CommandAdd(nullptr, "DIE", cmd_die, 0, CMD_USER);
	CommandAdd(nullptr, "WALLOPS", cmd_wallops, 1, CMD_USER);
}

} // namespace qrvn
