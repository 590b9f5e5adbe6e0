// The IRC commands of the server: registration, nicks, messages, MOTD, pings and the command table.
#include "quorvane/irc/irc.h"

#include "build_stamp.h"

#include <cstring>
#include <set>
#include <utility>

long UMODE_SECURE = 1L << 1;

namespace qrvn
{

namespace irc
{

/* The status prefixes a channel target may start with (STATUSMSG), highest first as PREFIX lists them. */
constexpr const char *STATUS_PREFIXES = "@+";

/* RPL_ISUPPORT carries at most this many tokens a line. */
constexpr size_t ISUPPORT_PER_LINE = 13;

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

std::string one_param(const std::string &word)
{
	if (word.empty() || word[0] == ':' || word.find(' ') != std::string::npos)
		return "*";
	return word.substr(0, utf8_cut(word, ECHO_MAX));
}

void send_to(ClientRec *c, const std::string &line, ClientRec *from, const OutTags *tags)
{
	if (!is_dead(c) && !label_hold(c, line, from, tags))
		send_line(c, line, from, tags);
}

void send_to_all(std::vector<ClientRec *> to, const std::string &line, ClientRec *from, const OutTags *tags)
{
	/* The dead stay in for fanout_send to pass over, which counts what that costs. */
	std::erase_if(to, [&](ClientRec *c) { return !is_dead(c) && label_hold(c, line, from, tags); });
	fanout_send(std::move(to), line, from, tags);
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

std::vector<ClientRec *> peers(ClientRec *c)
{
	/* Each walk marks whom it met, so that a member of several shared channels is taken once without searching
	 * the list: a quit from a channel of thousands costs its size, not its square. */
	static uint64_t walk;
	walk++;
	c->peer_walk = walk;
	std::vector<ClientRec *> out;
	for (Channel *ch : c->channels)
		for (ClientRec *m : ch->members)
			if (m->peer_walk != walk) {
				m->peer_walk = walk;
				out.push_back(m);
			}
	return out;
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

bool is_oper(const ClientRec *c)
{
	return c->client.user_modes & UMODE_OPER;
}

bool this_server(ClientRec *c, const std::string &target)
{
	if (target.empty() || irc_mask_match(target, me()))
		return true;
	if (ClientRec *t = find_client(target); t && t->registered)
		return true;
	irc_send_numeric(c, 402, one_param(target) + " :No such server");
	return false;
}

std::string version()
{
	return std::string("Quorvane-") + QUORVANE_VERSION;
}

std::vector<std::string> isupport_tokens()
{
	return {
	    "AWAYLEN=" + std::to_string(AWAYLEN),
	    "BOT=B",
	    "CASEMAPPING=ascii",
	    "CHANLIMIT=#:" + std::to_string(g.settings.maxchannels),
	    "CHANMODES=beI,k,l,Cimnst",
	    "CHANNELLEN=" + std::to_string(CHANNELLEN),
	    "CHANTYPES=#",
	    "ELIST=CMNTU",
	    "EXCEPTS=e",
	    "EXTBAN=,m",
	    "INVEX=I",
	    "KEYLEN=" + std::to_string(KEYLEN),
	    "KICKLEN=" + std::to_string(KICKLEN),
	    "MAXLIST=beI:" + std::to_string(MAXBANS),
	    "MODES=" + std::to_string(MODES_PER_COMMAND),
	    "MONITOR=" + std::to_string(MONITOR_MAX),
	    "NAMELEN=" + std::to_string(NAMELEN),
	    "NETWORK=" + std::string(NETWORK_NAME),
	    "NICKLEN=" + std::to_string(NICKLEN),
	    "PREFIX=(ov)@+",
	    "STATUSMSG=" + std::string(STATUS_PREFIXES),
	    "TOPICLEN=" + std::to_string(TOPICLEN),
	    "WHOX",
	};
}

void send_isupport(ClientRec *c)
{
	const std::vector<std::string> tokens = isupport_tokens();
	std::string line;
	for (size_t i = 0; i < tokens.size(); i++) {
		line += tokens[i] + " ";
		if ((i + 1) % ISUPPORT_PER_LINE == 0 || i + 1 == tokens.size()) {
			irc_send_numeric(c, 5, line + ":are supported by this server");
			line.clear();
		}
	}
}

bool valid_utf8(const std::string &s)
{
	char scratch[1];
	return qrvn_utf8_make_valid(s.c_str(), scratch, sizeof scratch, 0) == s.c_str();
}

} // namespace irc

using namespace irc;

namespace
{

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
		irc_send_numeric(c, 432, one_param(nick) + " :Erroneous Nickname");
		return;
	}
	ClientRec *holder = find_client(nick);
	if (holder && holder != c) {
		irc_send_numeric(c, 433, nick + " :Nickname is already in use");
		return;
	}
	if (nick == c->nick)
		return;
	/* A new nick would slip past a ban on the old one. */
	if (const Channel *ch = c->registered ? silencing_ban(c) : nullptr) {
		irc_send_numeric(c, 435, nick + " " + ch->name + " :Cannot change nickname while banned on channel");
		return;
	}
	if (c->nick_given && find_client(c->nick) == c)
		g.nicks.erase(irc_fold(c->nick));
	g.nicks[irc_fold(nick)] = c;
	std::string was = c->nick;
	if (c->registered) {
		whowas_record(c);
		std::string line = ":" + prefix(c) + " NICK :" + nick;
		send_to(c, line, c);
		send_to_all(peers(c), line, c);
	}
	c->nick = nick;
	c->nick_given = true;
	/* A change of case only is the same nick to those who watch it. */
	if (c->registered && irc_fold(was) != irc_fold(nick)) {
		monitor_left(c, was);
		monitor_arrived(c);
	}
	irc_try_register(c);
}

void cmd_user(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	if (c->user_given) {
		irc_send_numeric(c, 462, ":You may not reregister");
		return;
	}
	/* An empty real name is as missing as an absent one. */
	if (parc < 5 || param(parc, parv, 1).empty() || param(parc, parv, 4).empty()) {
		irc_send_numeric(c, 461, "USER :Not enough parameters");
		return;
	}
	std::string ident;
	for (char ch : param(parc, parv, 1))
		if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
		    ch == '-' || ch == '.')
			ident += ch;
	if (ident.empty())
		ident = "user";
	c->user = "~" + ident.substr(0, USERLEN - 1);
	/* SETNAME refuses a longer real name, but USER cannot be refused over one: it is cut to NAMELEN. */
	const std::string realname = param(parc, parv, 4);
	c->realname = realname.substr(0, utf8_cut(realname, NAMELEN));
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
	const std::string text = param(parc, parv, 1);
	const std::string reason = "Quit: " + text.substr(0, utf8_cut(text, QUIT_REASON_MAX - 6));
	client_end(client, text.empty() ? "Quit" : reason.c_str(), CLOSE_KIND_NORMAL);
}

/* What one PRIVMSG, NOTICE or TAGMSG carries to each of its recipients. */
struct Delivery {
	ClientRec *from;
	std::string verb;
	std::string text;
	OutTags tags;
	bool notice;    /* no error replies, no away reply */
	bool tags_only; /* TAGMSG: only for clients of message-tags */
};

/* The line every recipient of one target gets, built once for all of them. */
std::string delivery_line(const Delivery &d, const std::string &target)
{
	std::string line = ":" + prefix(d.from) + " " + d.verb + " " + target;
	return d.tags_only ? line : line + " :" + d.text;
}

/* echo: the sender's own copy, which only a client of echo-message gets. */
void deliver(const Delivery &d, ClientRec *to, const std::string &line, bool echo)
{
	if (echo && !(to->caps & CAP_ECHO_MESSAGE))
		return;
	if (d.tags_only && !(to->caps & CAP_MESSAGE_TAGS))
		return;
	send_to(to, line, d.from, &d.tags);
}

/* Whether m has status ('@', '+'; 0: any member) or a higher one on the channel. */
bool has_status(const Channel *ch, const ClientRec *m, char status)
{
	if (status == '@')
		return is_op(ch, m);
	if (status == '+')
		return is_op(ch, m) || is_voiced(ch, m);
	return true;
}

/* "@#c" reaches only the channel's operators, "+#c" its voiced members and operators; of several prefixes the
 * lowest counts, so that no one it names is left out. */
void deliver_to_channel(const Delivery &d, const std::string &target)
{
	ClientRec *c = d.from;
	const size_t name_at = target.find_first_not_of(STATUS_PREFIXES);
	const char status = name_at == 0 ? 0 : target[name_at - 1];
	Channel *ch = find_channel(target.substr(name_at));
	if (!ch) {
		if (!d.notice)
			irc_send_numeric(c, 403, one_param(target) + " :No such channel");
		return;
	}
	if (!can_send(ch, c, d.text)) {
		if (!d.notice)
			irc_send_numeric(c, 404, ch->name + " :Cannot send to channel");
		return;
	}
	const std::string line = delivery_line(d, target.substr(0, name_at) + ch->name);
	std::vector<ClientRec *> to;
	for (ClientRec *m : ch->members)
		if (m != c && has_status(ch, m, status) && (!d.tags_only || (m->caps & CAP_MESSAGE_TAGS)))
			to.push_back(m);
	send_to_all(std::move(to), line, d.from, &d.tags);
	/* The sender's own copy, also from outside a channel without +n. */
	deliver(d, c, line, true);
}

void deliver_to_user(const Delivery &d, const std::string &target)
{
	ClientRec *c = d.from;
	ClientRec *to = find_client(target);
	if (!to || !to->registered) {
		if (!d.notice)
			irc_send_numeric(c, 401, one_param(target) + " :No such nick/channel");
		return;
	}
	const std::string line = delivery_line(d, to->nick);
	deliver(d, to, line, false);
	if (to != c)
		deliver(d, c, line, true);
	if (!d.notice && !to->away.empty())
		irc_send_numeric(c, 301, to->nick + " :" + to->away);
}

void message(Client *client, MessageTag *mtags, int parc, const char *parv[], const char *verb, bool notice)
{
	ClientRec *c = rec(client);
	std::string targets = param(parc, parv, 1);
	Delivery d{c, verb, param(parc, parv, 2), {tags_time_now(), mtags ? mtags->client_only : ""}, notice, false};
	d.tags_only = d.verb == "TAGMSG";
	d.tags.bot = c->client.user_modes & UMODE_BOT;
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
	/* A client's pings and queries run by themselves; what it says shows that its user is there. */
	if (!d.tags_only)
		c->last_message = now_s();
	/* Each target once: a list naming one nick many times would have one line flood that client. */
	std::set<std::string> seen;
	for (const std::string &target : split_commas(targets)) {
		if (!seen.insert(irc_fold(target)).second)
			continue;
		/* Each target's copies are one message of their own, with its own id. */
		d.tags.new_msgid(tags_msgid());
		const size_t name_at = target.find_first_not_of(STATUS_PREFIXES);
		if (name_at != std::string::npos && target[name_at] == '#')
			deliver_to_channel(d, target);
		else
			deliver_to_user(d, target);
	}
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

void cmd_motd(Client *client, MessageTag *, int parc, const char *parv[])
{
	if (this_server(rec(client), param(parc, parv, 1)))
		send_motd(rec(client));
}

} // namespace

void irc_send_numeric(ClientRec *c, int numeric, const std::string &text)
{
	char num[8];
	snprintf(num, sizeof num, "%03d", numeric);
	send_to(c, ":" + me() + " " + num + " " + c->nick + " " + text);
}

void irc_try_register(ClientRec *c)
{
	/* A held client's password is being checked: the answer finishes its registration. */
	if (c->registered || !c->nick_given || !c->user_given || c->cap_negotiating ||
	    (c->held & (HOLD_WORKER | HOLD_LOOKUP)) || is_dead(c))
		return;
	if (!limits_registering(c))
		return;
	if (c->client.flags & CLIENT_FLAG_DNS_PENDING) {
		/* The answer finishes the registration: its label, and the lines after it, wait for that. */
		c->awaiting_lookup = true;
		c->lookup_label = label_defer(c);
		irc_hold(c, HOLD_LOOKUP, true);
		return;
	}
	pass_register(c);
}

void irc_lookup_done(ClientRec *c)
{
	if (!c->awaiting_lookup) {
		irc_try_register(c);
		return;
	}
	c->awaiting_lookup = false;
	c->held &= ~unsigned(HOLD_LOOKUP);
	const bool labelled = label_resume(c, std::exchange(c->lookup_label, {}));
	irc_try_register(c);
	if (labelled)
		label_end();
	if (!c->held)
		irc_hold(c, HOLD_LOOKUP, false);
}

void irc::welcome(ClientRec *c)
{
	std::string ip = c->client.ip ? c->client.ip : "";
	struct hostent *he = c->local.host_lookup;
	c->hostname = he && he->h_name && *he->h_name ? he->h_name : client_display_host(ip);
	c->registered = true;
	lusers_recount(c);
	c->last_active = c->last_message = now_s();
	if (client_tls(c))
		client_mark_secure(c);
	irc_send_numeric(c, 1, ":Welcome to the " + std::string(NETWORK_NAME) + " IRC Network " + prefix(c));
	irc_send_numeric(c, 2, ":Your host is " + me() + ", running version " + version());
	char created[64];
	struct tm tm;
	gmtime_r(&g.started, &tm);
	strftime(created, sizeof created, "%a %b %d %Y at %H:%M:%S UTC", &tm);
	irc_send_numeric(c, 3, std::string(":This server was created ") + created);
	irc_send_numeric(c, 4, me() + " " + version() + " Biowz CIbeiklmnostv Ibeklov");
	send_isupport(c);
	send_lusers(c);
	send_motd(c);
	if (c->client.user_modes)
		send_to(c, ":" + c->nick + " MODE " + c->nick + " :" + user_mode_text(c->client.user_modes));
	monitor_arrived(c);
	log_line(ULOG_INFO, "connect", "LOCAL_CLIENT_CONNECT",
	         "client connecting: " + prefix(c) + " [" + ip + "]" +
	             (c->client.user_modes & UMODE_SECURE ? " [secure]" : ""));
}

void irc_client_gone(ClientRec *c, const std::string &reason)
{
	if (c->registered) {
		send_to_all(peers(c), ":" + prefix(c) + " QUIT :" + reason, c);
	}
	if (c->registered) {
		whowas_record(c);
		monitor_left(c, c->nick);
	}
	monitor_forget(c);
	pass_forget(c);
	channels_client_gone(c);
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
	constexpr int ANY = CMD_UNREGISTERED | CMD_USER;
	irc_register_cap();
	irc_register_opers();
	CommandAdd(nullptr, "NICK", cmd_nick, 1, ANY);
	CommandAdd(nullptr, "USER", cmd_user, 4, ANY);
	CommandAdd(nullptr, "PING", cmd_ping, 2, ANY);
	CommandAdd(nullptr, "PONG", cmd_pong, 2, ANY);
	CommandAdd(nullptr, "QUIT", cmd_quit, 1, ANY);
	CommandAdd(nullptr, "PRIVMSG", cmd_privmsg, 2, CMD_USER);
	CommandAdd(nullptr, "NOTICE", cmd_notice, 2, CMD_USER);
	CommandAdd(nullptr, "TAGMSG", cmd_tagmsg, 1, CMD_USER);
	CommandAdd(nullptr, "MODE", cmd_mode, int(IRC_MAX_PARAMS), CMD_USER);
	CommandAdd(nullptr, "MOTD", cmd_motd, 1, CMD_USER);
	/* channels.cpp, channel_commands.cpp */
	CommandAdd(nullptr, "JOIN", cmd_join, 2, CMD_USER);
	CommandAdd(nullptr, "PART", cmd_part, 2, CMD_USER);
	CommandAdd(nullptr, "KICK", cmd_kick, 3, CMD_USER);
	CommandAdd(nullptr, "INVITE", cmd_invite, 2, CMD_USER);
	CommandAdd(nullptr, "TOPIC", cmd_topic, 2, CMD_USER);
	CommandAdd(nullptr, "NAMES", cmd_names, 1, CMD_USER);
	CommandAdd(nullptr, "LIST", cmd_list, 1, CMD_USER);
	/* who.cpp */
	CommandAdd(nullptr, "WHO", cmd_who, 2, CMD_USER);
	CommandAdd(nullptr, "WHOIS", cmd_whois, 2, CMD_USER);
	/* queries.cpp */
	CommandAdd(nullptr, "AWAY", cmd_away, 1, CMD_USER);
	CommandAdd(nullptr, "USERHOST", cmd_userhost, int(IRC_MAX_PARAMS), CMD_USER);
	CommandAdd(nullptr, "ISON", cmd_ison, int(IRC_MAX_PARAMS), CMD_USER);
	CommandAdd(nullptr, "VERSION", cmd_version, 1, CMD_USER);
	CommandAdd(nullptr, "LUSERS", cmd_lusers, 2, CMD_USER);
	CommandAdd(nullptr, "TIME", cmd_time, 1, CMD_USER);
	CommandAdd(nullptr, "WHOWAS", cmd_whowas, 3, CMD_USER);
	register_help();
	register_pass();
	/* monitor.cpp */
	CommandAdd(nullptr, "MONITOR", cmd_monitor, 2, CMD_USER);
}

} // namespace qrvn
