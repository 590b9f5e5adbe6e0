/* The calls between the IRC command files (commands, channels, who, queries, caps, opers); the rest of the server uses
 * server.h. */
#ifndef QUORVANE_IRC_IRC_H
#define QUORVANE_IRC_IRC_H

#include "quorvane/server.h"

#include <string>
#include <vector>

namespace qrvn::irc
{

/* commands.cpp: the shared pieces of every command. */
std::string me();                                       /* the server's name */
std::string prefix(const ClientRec *c);                 /* nick!user@host */
std::string param(int parc, const char *parv[], int i); /* parv[i], or "" past the end */
/* The longest trailing text of a reply that echoes a client's word. */
constexpr size_t ECHO_TEXT_MAX = 64;
/* The longest client word a reply echoes: what is left of a line beside the server's name, the numeric, the nick,
 * a channel and the reply's text, so that the text is never cut off. */
constexpr size_t ECHO_MAX = IRC_LINE_MAX - 2 - (1 + SERVERLEN + 5 + NICKLEN + 1 + CHANNELLEN + 1 + 2 + ECHO_TEXT_MAX);
/* A client's word echoed as one middle parameter of a reply: itself cut to ECHO_MAX bytes on a character, or "*"
 * when it is empty, has a space or begins with ':', any of which would change the reply's parameters. */
std::string one_param(const std::string &word);
/* Nothing to a dead client; tags as send_line takes them. */
void send_to(ClientRec *c, const std::string &line, ClientRec *from = nullptr, const OutTags *tags = nullptr);
/* send_to for each of to, in its order: one line for many, which fanout.cpp may deliver across passes. */
void send_to_all(std::vector<ClientRec *> to, const std::string &line, ClientRec *from = nullptr,
                 const OutTags *tags = nullptr);
Channel *find_channel(const std::string &name);              /* null: no such channel */
ClientRec *find_client(const std::string &nick);             /* null: no such nick */
std::vector<std::string> split_commas(const std::string &s); /* the non-empty items */
std::vector<ClientRec *> peers(ClientRec *c); /* every client sharing a channel with c, once, without c */
bool valid_utf8(const std::string &s);
bool is_oper(const ClientRec *c);
std::string version(); /* Quorvane-VERSION */
/* Whether a query's server parameter (empty: none) names this server, by a mask of its name or the nick of one of
 * its clients; false: 402 has answered. */
bool this_server(ClientRec *c, const std::string &target);
std::vector<std::string> isupport_tokens(); /* "NAME=VALUE" or "NAME", as 005 lists them */
void send_isupport(ClientRec *c);           /* the 005 lines */
/* c's registration is complete: the welcome, its modes, its watchers told, and the log line. */
void welcome(ClientRec *c);

/* channels.cpp: membership. */
bool has(const std::vector<ClientRec *> &list, const ClientRec *c);
Channel *existing_channel(ClientRec *c, const std::string &name); /* null after 403 when there is none */
Channel *member_channel(ClientRec *c, const std::string &name);   /* null after 403 or 442 when c is not on it */
bool require_op(ClientRec *c, Channel *ch);                       /* false after 482 when c is no operator */
bool is_member(const Channel *ch, const ClientRec *c);
bool is_op(const Channel *ch, const ClientRec *c);
bool is_voiced(const Channel *ch, const ClientRec *c);
/* true: a member's list shows m; an outsider's (member false) only m without +i. The caller looks its own membership
 * up once for a whole list: looking it up for each member would cost the channel's size squared. */
bool sees_member(bool member, const ClientRec *m);
void channel_send(Channel *ch, const std::string &line, ClientRec *from, ClientRec *except);
bool visible_channel(const Channel *ch, const ClientRec *c); /* false: +s and c is not a member */
void leave_channel(ClientRec *c, Channel *ch);               /* the last member's leaving deletes the channel */
void add_invite(ClientRec *c, Channel *ch, bool by_op);      /* an invite to ch, kept until c joins or ch ends */
void channels_client_gone(ClientRec *c);                     /* out of every channel and invite list */
void cmd_join(Client *client, MessageTag *, int parc, const char *parv[]);
void cmd_part(Client *client, MessageTag *, int parc, const char *parv[]);
void cmd_kick(Client *client, MessageTag *, int parc, const char *parv[]);
void cmd_names(Client *client, MessageTag *, int parc, const char *parv[]);

/* channel_modes.cpp: modes and lists. */
bool banned(const Channel *ch, const ClientRec *c);          /* a ban matches c and no exception does */
bool invite_excepted(const Channel *ch, const ClientRec *c); /* an invite exception lets c past +i */
/* Whether c may send text (empty for TAGMSG) to the channel; false: 404 to the sender. */
bool can_send(const Channel *ch, const ClientRec *c, std::string_view text);
const Channel *silencing_ban(const ClientRec *c);              /* a channel whose bans or mutes silence c; null: none */
void channel_mode(ClientRec *c, int parc, const char *parv[]); /* MODE #channel ... */

/* channel_commands.cpp */
void send_topic(ClientRec *c, Channel *ch); /* 331, or 332 and 333 */
void cmd_invite(Client *client, MessageTag *, int parc, const char *parv[]);
void cmd_topic(Client *client, MessageTag *, int parc, const char *parv[]);
void cmd_list(Client *client, MessageTag *, int parc, const char *parv[]);

/* user_modes.cpp */
std::string user_mode_text(long modes); /* "+Bi...": the letters of the modes set */
void cmd_mode(Client *client, MessageTag *, int parc, const char *parv[]);

/* who.cpp */
void cmd_who(Client *client, MessageTag *, int parc, const char *parv[]);
void cmd_whois(Client *client, MessageTag *, int parc, const char *parv[]);

/* monitor.cpp */
void monitor_arrived(const ClientRec *c);                       /* c is online under its nick: 730 to its watchers */
void monitor_left(const ClientRec *c, const std::string &nick); /* c no longer has nick: 731 to its watchers */
void monitor_forget(ClientRec *c);                              /* c's list is cleared */
/* peers(c), and the watchers of c's nick that turned on extended-monitor, each once, without c. */
std::vector<ClientRec *> peers_and_watchers(ClientRec *c);
void cmd_monitor(Client *client, MessageTag *, int parc, const char *parv[]);

/* pass.cpp */
/* The last step of c's registration: its password. welcome(c) when it gave the one its listener or class asks
 * for, or none is asked; else c is answered 464 (or told the server is busy) and closing. A full hash check runs on
 * the worker: c's lines are held (irc_hold) until the answer, which finishes the registration, unless c is gone by
 * then. Either way what PASS gave is wiped. */
void pass_register(ClientRec *c);
void pass_forget(ClientRec *c); /* c exits: what PASS gave, kept during a check, is wiped */
void register_pass();           /* PASS */

/* help.cpp */
constexpr size_t HELP_WIDTH = 80; /* help lines are wrapped to it, which every terminal shows without wrapping */
/* The lines HELP gives for a command (its name in capitals): its row of the operators' command table, or for a
 * module's command without one, which module it is from; empty for no such command. */
std::vector<std::string> help_text(const std::string &command);
void register_help(); /* HELP, HELPOP, INFO and LINKS */

/* caps.cpp */
/* AWAY to the clients of away-notify sharing a channel with c, or only those on the channel c has just joined. */
void away_notify(ClientRec *c, const Channel *joined = nullptr);
bool all_prefixes(const ClientRec *c);   /* c gets every status prefix of a member (multi-prefix) */
bool names_userhost(const ClientRec *c); /* c gets nick!user@host in NAMES (userhost-in-names) */
/* The words joined by spaces into lines of at most room bytes, a longer word alone on its line; one line, perhaps
 * empty, at least. */
std::vector<std::string> word_lines(const std::vector<std::string> &words, size_t room);

/* queries.cpp */
void send_lusers(ClientRec *c);
void whowas_record(const ClientRec *c); /* c's nick as it leaves, for WHOWAS */
void cmd_away(Client *client, MessageTag *, int parc, const char *parv[]);
void cmd_userhost(Client *client, MessageTag *, int parc, const char *parv[]);
void cmd_ison(Client *client, MessageTag *, int parc, const char *parv[]);
void cmd_version(Client *client, MessageTag *, int parc, const char *parv[]);
void cmd_lusers(Client *client, MessageTag *, int parc, const char *parv[]);
void cmd_time(Client *client, MessageTag *, int parc, const char *parv[]);
void cmd_whowas(Client *client, MessageTag *, int parc, const char *parv[]);

} // namespace qrvn::irc

#endif
