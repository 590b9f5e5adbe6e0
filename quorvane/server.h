/* The server's own records and the calls between its subsystems; the host interface is host/quorvane.h. */
#ifndef QUORVANE_SERVER_H
#define QUORVANE_SERVER_H

#include "host/quorvane.h"
#include "quorvane/capabilities.h"
#include "quorvane/config.h"
#include "quorvane/util/passwd.h"
#include "quorvane/util/utf8.h"

#include <openssl/ssl.h>
#include <sys/uio.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/* A loaded module; the host interface knows it only by name. */
struct Module {
	std::string name;
	std::string path;
	void *dl = nullptr;
	ModuleHeader *header = nullptr;
	int (*mod_test)(ModuleInfo *) = nullptr;
	int (*mod_init)(ModuleInfo *) = nullptr;
	int (*mod_load)(ModuleInfo *) = nullptr;
	int (*mod_unload)(ModuleInfo *) = nullptr;
	ModuleInfo info{};
	bool initialised = false;
	bool loaded = false;
};

/* The tags of a received line as the server's commands get them; a module only passes the pointer on. */
struct MessageTag {
	std::string client_only; /* as qrvn::tags_client_only gives them */
};

namespace qrvn
{

/* IRC protocol limits. */
constexpr size_t IRC_LINE_MAX = 512;            /* a message with its CR LF (modern IRC client protocol) */
constexpr size_t IRC_INPUT_MAX = HOST_LINE_MAX; /* the tags allowance of IRCv3 message-tags plus a message */
constexpr size_t IRC_TAGS_MAX = 8191;           /* IRCv3 message-tags: a line's tags with '@' and the space */
constexpr size_t CLIENT_TAGS_MAX = 4094;        /* IRCv3 message-tags: the tag data a client may send */
constexpr size_t IRC_MAX_PARAMS = 15;
constexpr size_t NICKLEN = 30;
constexpr size_t CHANNELLEN = 32;
constexpr size_t USERLEN = 10;
constexpr size_t TOPICLEN = 307;
constexpr size_t AWAYLEN = 307;
constexpr size_t KICKLEN = 307;
constexpr size_t NAMELEN = 150; /* a real name, of USER or SETNAME: WHOIS's 311 line keeps room for it */
constexpr size_t KEYLEN = 23;
constexpr size_t HOSTLEN = 63; /* a host name (RFC 1035 allows 255); an address's text is shorter */
/* The reason a client ends with ("Quit: text", "Killed (oper (text))"): what a line leaves beside the longer of the
 * ERROR line that tells the client ("ERROR :Closing Link: nick[address] (reason)") and the QUIT its channels see
 * (":nick!user@host QUIT :reason"), so that neither loses its end. */
constexpr size_t QUIT_REASON_MAX = IRC_LINE_MAX - 2 - (21 + NICKLEN + 1 + HOSTLEN + 1 + 2 + 1);
constexpr size_t BANMASKLEN = NICKLEN + USERLEN + 64 + 2; /* nick!user@host with a host of up to 64 bytes */
constexpr size_t MAXBANS = 100;                           /* entries of a channel's b, e and I lists together */
constexpr size_t MODES_PER_COMMAND = 4;                   /* channel modes with a parameter in one MODE command */
constexpr size_t WHOWAS_HISTORY = 256;                    /* departed nicks kept for WHOWAS, newest first */
constexpr size_t MONITOR_MAX = 100;                       /* nicks one client may MONITOR, as MONITOR= says */
constexpr const char *NETWORK_NAME = "Quorvane";

/* log.cpp: one line per event, "TIME LEVEL SUBSYSTEM EVENT MESSAGE", on stderr and in the log file when there is
 * one; lines below the level are left out. */
void log_line(int level, const char *subsystem, const char *event_id, const std::string &message);
/* Whether path can be opened for appending, or made when missing, found without opening or making it; false
 * with the reason in error. */
bool log_check_file(const std::string &path, std::string &error);
/* The level and the log file (empty: none) from now on; a file other than the open one is opened. */
void log_configure(const std::string &path, int level);
void log_reopen(); /* opens the log file again (after logrotate moved it); on failure the old one stays */

/* loop.cpp: the epoll loop. Each pass of loop_run:
 *   1. sleeps until a descriptor is ready, the earliest timer is due, or at most a second has passed (not at all
 *      when the last pass left work);
 *   2. runs the handler of each ready descriptor for its readiness bits, each followed by the after-event steps;
 *   3. runs the timers that are due, earliest first;
 *   4. runs the before-sleep steps.
 * Steps run in the order they were added; loop_close forgets handlers, timers and steps. */
using EventFunc = void (*)(void *arg, uint32_t events);
bool loop_init();
void loop_close();
/* Registers fd for events; false when epoll refuses it. A handler only gets events of its own registration: an
 * event of the descriptor's earlier owner, taken in the same batch, is dropped. */
bool loop_add(int fd, uint32_t events, EventFunc func, void *arg);
void loop_modify(int fd, uint32_t events);
void loop_remove(int fd);
void loop_run();
void loop_stop();
int64_t now_us(); /* monotonic */
int64_t now_ms(); /* monotonic */
time_t now_s();   /* monotonic seconds */

/* Timers: func(arg) runs once, in the first pass that begins at or after at_ms (now_ms() time), in step 3.
 * Timers of one deadline run in the order they were added. A timer added while timers run waits for the next
 * pass even when it is due. The result names the timer for loop_timer_cancel and is never 0. A timer may add
 * and cancel timers; a timer that ran is gone. */
using TimerId = uint64_t;
using TimerFunc = void (*)(void *arg);
TimerId loop_timer_add(int64_t at_ms, TimerFunc func, void *arg);
/* Forgets a timer that has not run yet; an id that ran, was cancelled or is 0 is ignored. */
void loop_timer_cancel(TimerId id);
/* The milliseconds the next sleep may last: until the earliest timer (0 when one is due or work was left), at
 * most 1000. */
int loop_wait_ms();

/* Steps of each pass, which subsystems add in the order the server's work needs (see main.cpp). */
using StepFunc = void (*)();
void loop_after_event(StepFunc step);
void loop_before_sleep(StepFunc step);

/* The work of a pass is bounded, so that its output goes out and other clients' turn comes soon: work is counted
 * (each line queued for a client is a unit, a client's write in the flush and the recipients a fan-out passes over
 * are counted in the same units), and who has more to do stops at loop_pass_full and keeps the rest for a later
 * pass, which loop_work_left asks for at once. Every pass starts empty. */
void loop_spend(size_t units);
size_t loop_spent(); /* the units of this pass so far */
bool loop_pass_full();
void loop_work_left();
/* The next wait ends by at_us (now_us time) at the latest; a step asks again in every pass it needs it. */
void loop_wake_by(int64_t at_us);
int64_t loop_slept_us(); /* how long this pass's wait lasted: a short one means a busy loop */

struct ClassRec {
	ConnectionClass cc{};
	std::string name;
	bool flood_control = true;
	int maxperip = 0;     /* clients from one address; 0: any number */
	int maxclients = 0;   /* clients in the class; 0: any number */
	int clients = 0;      /* clients counted in it now */
	std::string password; /* a hash its clients' PASS must match; empty: none asked */
};

/* A gateway as configured; each relay holds its own, so that a rehash leaves it as it is. */
struct GatewayRec {
	GatewaySettings settings;
	SSL_CTX *tls = nullptr; /* made when an upstream uses TLS */
	size_t last_used = 0;   /* the upstream a relay last started from or connected to */
	GatewayRec() = default;
	GatewayRec(const GatewayRec &) = delete;
	GatewayRec &operator=(const GatewayRec &) = delete;
	~GatewayRec()
	{
		SSL_CTX_free(tls);
	}
};
struct Relay;

struct ListenerRec {
	Listener l{};
	ListenSettings settings;
	int fd = -1;
	SSL_CTX *tls = nullptr;
	ClassRec *cls = nullptr;
	std::shared_ptr<GatewayRec> gateway; /* set: its clients are relayed, not served */
	int users = 0;                       /* clients that still point at this record */
	bool active = false;
};

struct Channel;
struct FanoutLine;

/* An invite a client holds, on the client's list; the channel lists the client in Channel::invited. */
struct ChannelInvite {
	Channel *channel;
	bool by_op; /* from a channel operator: passes +l and +b as well as +i */
};

/* The tags of one outgoing event: the time it happened ("" for the time of sending, which the first recipient's
 * line fixes for the others), the client-only tags of the line that caused it and its message id ("": none), for
 * the clients whose capabilities want them. */
struct OutTags {
	OutTags() = default;
	OutTags(std::string time_, std::string client_only_, std::string msgid_ = {})
	    : time(std::move(time_)), client_only(std::move(client_only_)), msgid(std::move(msgid_))
	{
	}
	mutable std::string time;
	std::string client_only;
	bool bot = false; /* sent by a +B client: the bot tag for the clients of message-tags */
	std::string msgid;
	/* tags_for's text for each set of the capabilities that shape it, made for the first recipient that needs
	 * it: a message to a channel is tagged once, not once per member. */
	mutable std::string rendered[4];
	mutable unsigned rendered_made = 0;
	/* The same tags for another message, which tags_for renders afresh. */
	void new_msgid(std::string id)
	{
		msgid = std::move(id);
		rendered_made = 0;
	}
};

struct ClientRec;
/* In the order they connected; a list, so that a client leaves it in constant time. */
using ClientList = std::list<ClientRec *>;

struct ClientRec {
	Client client{};
	LocalClient local{};
	int fd = -1;
	ListenerRec *listener = nullptr;
	ClassRec *cls = nullptr;
	SSL *ssl = nullptr;
	bool tls_handshaking = false;
	bool read_wants_write = false;
	bool write_wants_read = false;
	bool write_blocked = false;
	size_t tls_begun = 0; /* the bytes at its queue's head that a blocked TLS write took: they are on their way */
	uint32_t events = 0;  /* the epoll interest currently set */
	std::string nick = "*";
	std::string user;
	std::string realname;
	std::string hostname;
	bool nick_given = false;
	bool user_given = false;
	bool cap_negotiating = false;
	unsigned caps = 0;   /* Capability bits */
	int cap_version = 0; /* the highest version of CAP LS it asked for (302); 0: none */
	bool registered = false;
	std::string dead_reason;
	int close_kind = CLOSE_KIND_POLICY; /* why the connection ends, for the close hooks */
	std::string recvq;                  /* input bytes not yet parsed into commands */
	int64_t lag_until = 0;              /* fake lag: the client's commands wait until this time (ms) */
	time_t connected_at = 0;
	time_t last_active = 0;
	time_t last_message = 0;      /* its last PRIVMSG or NOTICE, or its registration: what idle times count from */
	time_t dns_deadline = 0;      /* registration stops waiting for the reverse lookup at this time */
	bool awaiting_lookup = false; /* its registration waits for the reverse lookup, its lines held */
	std::string lookup_label;     /* the label of the command that completed it; empty: none */
	bool ping_sent = false;
	bool in_lag_list = false;
	bool in_pending = false;
	size_t pending_at = 0;     /* its place in sendq.cpp's list of clients with output to write, while in_pending */
	int64_t pending_since = 0; /* when its unsent output began to wait (now_us time) */
	uint64_t peer_walk = 0;    /* the last walk over its channels' members that met it */
	std::vector<Channel *> channels;
	std::string away;            /* the away message; empty: not away (set through irc_set_away) */
	Relay *relay = nullptr;      /* set for a client of a gateway listener; owned by the gateway */
	bool input_paused = false;   /* its reads wait while its upstream's queue is full */
	bool hung_up = false;        /* its peer closed while its lines were held (irc_hang_up) */
	bool told_why = false;       /* its last line was already sent (the upstream's ERROR): exit adds none */
	uint64_t told_at = 0;        /* with told_why: where that line begins in its output (output_counter's count) */
	uint64_t output_counter = 0; /* bytes written to its socket */
	std::string oper_name;       /* the oper block it logged in with while +o */
	std::string limit_key;       /* the address it is counted under */
	bool counted = false;        /* in the counts of its address and class */
	unsigned in_lusers = 0;      /* the LUSERS counts it is in: state.cpp's LUSERS_ bits */
	bool limit_deferred = false; /* its limits wait for the address its trusted proxy names, at the latest until
	                              * it registers */
	bool limit_recheck = false;  /* its address changed during its input: checked after the input hooks */
	bool answered = false;       /* a module's answer was its last output: no ERROR line or closing bytes follow */
	bool closing = false;        /* it has exited and only writes out its queue (client.cpp) */
	bool closing_cut = false;    /* its time to read ran out and its queue was cut to the last units */
	size_t closing_tail = 0;     /* the bytes at the end of its queue of its ERROR line and closing bytes */
	TimerId closing_timer = 0;
	std::vector<std::string> monitored; /* its MONITOR list, as given */
	Secret pass;                        /* what PASS gave, until the check at registration wipes it */
	std::vector<ChannelInvite> invites; /* good for one JOIN each */
	bool proxy_pending = false;         /* its load balancer's PROXY header is still to come */
	std::string proxy_header;           /* the bytes of that header read so far */
	bool proxied_tls = false;           /* the balancer's header says the client came over TLS */

	ClientList::iterator
	    in_clients;    /* its place in g.clients, or once it is closing in the closing clients' list */
	unsigned held = 0; /* the HoldReason bits its commands wait for (see irc_hold) */
	/* Lines made for it that wait for a later pass (fanout.cpp), oldest first from deferred_next on. */
	std::vector<FanoutLine *> deferred;
	size_t deferred_next = 0;
	bool in_backlog = false;                /* on fanout.cpp's round of clients with deferred lines */
	bool exit_deferred = false;             /* dead, its exit waits until its deferred lines are queued */
	std::shared_ptr<ClientRec *> as_source; /* what deferred lines from it hold of it: null once it is freed */
	size_t deferred_out = 0; /* places in backlogs its lines take, and the server's lines its commands made */
};

/* One entry of a channel's ban, exception or invite exception list. */
struct Ban {
	std::string mask; /* nick!user@host with * and ?, or an extended ban "m:nick!user@host" */
	std::string set_by;
	time_t set_at = 0;
};

struct Channel {
	std::string name;
	std::string topic;
	std::string topic_by;
	time_t topic_time = 0;
	time_t created = 0;
	std::vector<ClientRec *> members;
	std::vector<ClientRec *> ops;
	std::vector<ClientRec *> voices;
	std::vector<ClientRec *> invited; /* the clients holding an invite to it (ClientRec::invites) */
	std::vector<Ban> bans;
	std::vector<Ban> excepts; /* +e: pass the bans of their kind */
	std::vector<Ban> invexes; /* +I: pass +i */
	std::string key;          /* +k; empty: none */
	size_t limit = 0;         /* +l; 0: none */
	bool no_ctcp = false;     /* +C: no CTCP but ACTION */
	bool invite_only = false; /* +i */
	bool moderated = false;   /* +m: only voiced members and operators speak */
	bool no_external = true;  /* +n: only members send to the channel */
	bool secret = false;      /* +s: hidden from non-members */
	bool topic_ops = true;    /* +t: only operators change the topic */
};

/* A nick that has left, for WHOWAS. */
struct WhowasEntry {
	std::string nick;
	std::string user;
	std::string hostname;
	std::string realname;
	time_t left = 0;
};

/* User modes of the server's own (UMODE_SECURE is the host interface's). */
constexpr long UMODE_INVISIBLE = 1L << 0; /* +i: hidden from WHO and NAMES of those sharing no channel */
constexpr long UMODE_OPER = 1L << 2;      /* +o: an IRC operator */
constexpr long UMODE_BOT = 1L << 3;       /* +B: a bot, as WHO, WHOIS and the bot tag say */
constexpr long UMODE_WALLOPS = 1L << 4;   /* +w: receives WALLOPS */

inline ClientRec *rec(Client *client)
{
	return static_cast<ClientRec *>(client->host);
}
inline bool is_dead(const ClientRec *c)
{
	return c->client.flags & CLIENT_FLAG_DEAD;
}

/* The clients LUSERS reports, kept as they change: counting them on each registration would walk every client, a
 * registration storm's cost squared. A gateway's client is a user of the upstream network and in none of them. */
struct LusersCounts {
	size_t users = 0;     /* registered */
	size_t invisible = 0; /* registered and +i */
	size_t opers = 0;     /* registered and +o */
	size_t unknown = 0;   /* connected and not yet registered */
};

/* The running server's state (state.cpp). */
struct Server {
	ServerSettings settings;
	std::string module_dir;
	std::vector<std::unique_ptr<ClassRec>> classes;
	std::vector<std::unique_ptr<ListenerRec>> listeners;
	std::vector<std::shared_ptr<GatewayRec>> gateways; /* relays keep theirs after a rehash */
	ClientList clients;
	std::deque<ClientRec *> dead;    /* a deque: the exits of a pass leave from the front */
	std::vector<ClientRec *> lagged; /* clients with input waiting for their fake lag */
	std::map<std::string, ClientRec *> nicks;
	std::map<std::string, Channel *> channels;
	std::vector<std::string> motd;
	std::deque<WhowasEntry> whowas; /* newest first, at most WHOWAS_HISTORY */
	size_t max_users = 0;           /* the most registered clients at once */
	LusersCounts lusers;
	time_t started = 0;
	bool shutting_down = false;

	std::map<std::string, std::vector<ClientRec *>> watchers; /* a folded nick: the clients that MONITOR it */
};
extern Server g;

/* state.cpp */
/* Moves c in g.lusers to where its state now puts it: call after it connects, registers, changes +i or +o, dies,
 * or gains or loses a relay. */
void lusers_recount(ClientRec *c);
/* Takes c out of g.lusers as it leaves the server. */
void lusers_forget(ClientRec *c);

/* modules.cpp */
/* dlopen, checks, Mod_Test; null after a message that starts with where ("FILE:LINE: " of its loadmodule). */
Module *module_load(const std::string &name, const std::string &dir, const std::string &where = "");
bool module_init(Module *m);
void module_load_done(Module *m);
void module_log_loaded(const Module *m); /* MODULE_LOADED, once it is initialised: before its listeners open */
void module_unload(Module *m);           /* Mod_Unload when initialised, slot entries released, dlclose */
void modules_unload_all();
std::vector<Module *> &modules();
Module *module_find(const std::string &name);
/* "NAME VERSION" of each module file in dir, by file name; the file is opened only to read its Mod_Header. */
std::vector<std::string> module_versions(const std::string &dir);
void slots_release(Client *client);
/* A hook handler called through the type of its hook. */
template <class F> F hook_as(const Hook *h)
{
	return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(h->intfunc));
}

/* The handler type of each hook type the host runs, as host/quorvane.h lists them. */
template <int Type> struct HookHandler;
template <> struct HookHandler<HOOKTYPE_CONFIG_TEST> {
	using type = int (*)(ConfigFile *, ConfigNode *, int, int *);
};
template <> struct HookHandler<HOOKTYPE_CONFIG_RUN_EX> {
	using type = int (*)(ConfigFile *, ConfigNode *, int, void *);
};
template <> struct HookHandler<HOOKTYPE_RAWPACKET_IN> {
	using type = int (*)(Client *, const char *, int *);
};
template <> struct HookHandler<HOOKTYPE_PACKET> {
	using type = int (*)(Client *, Client *, Client *, char **, int *);
};
template <> struct HookHandler<HOOKTYPE_SECURE_CONNECT> {
	using type = int (*)(Client *);
};
template <> struct HookHandler<HOOKTYPE_CLOSE_CONNECTION> {
	using type = int (*)(Client *, const char *, int);
};

/* Hook runners, one per way the host uses the handlers' results. Handlers run in the order of Hooks[Type], each
 * called through its HookHandler type, so that the arguments are checked against it.
 * hooks_run_all: every handler runs; the result is how many returned nonzero. */
template <int Type, class... A> int hooks_run_all(A... args)
{
	int nonzero = 0;
	for (Hook *h = Hooks[Type]; h; h = h->next)
		nonzero += hook_as<typename HookHandler<Type>::type>(h)(args...) != 0;
	return nonzero;
}
/* hooks_run_until_refused: handlers run while they return 1; the first other result, or 1 when none refused. */
template <int Type, class... A> int hooks_run_until_refused(A... args)
{
	for (Hook *h = Hooks[Type]; h; h = h->next) {
		int result = hook_as<typename HookHandler<Type>::type>(h)(args...);
		if (result != 1)
			return result;
	}
	return 1;
}
/* hooks_run_counting: every handler runs with a count of its own (a handler stores its count, it does not add);
 * the counts are added to errors, and the result is how many handlers returned nonzero. */
template <int Type, class... A> int hooks_run_counting(int &errors, A... args)
{
	int nonzero = 0;
	for (Hook *h = Hooks[Type]; h; h = h->next) {
		int count = 0;
		nonzero += hook_as<typename HookHandler<Type>::type>(h)(args..., &count) != 0;
		errors += count;
	}
	return nonzero;
}
struct CommandEntry {
	CommandFunc func;
	int maxpara;
	int flags;
	Module *owner;
};
const CommandEntry *command_find(const std::string &name);
std::vector<std::string> command_names(); /* every command known now, in alphabetical order */
void commands_remove_owned(Module *m);
void commands_clear();
void hooks_clear();

/* listener.cpp */
bool listener_open(ListenerRec *l);
void listener_close(ListenerRec *l);

/* tls.cpp */
/* Why a listener's context could not be made: a file that cannot be read, one that holds no PEM certificate or
 * key, a key of another certificate, or OpenSSL itself. */
enum class TlsFault { None, CertificateMissing, Certificate, KeyMissing, Key, Mismatch, Library };
/* A listener's context from its certificate chain and key files; null with fault and the reason in words. */
SSL_CTX *tls_context(const std::string &certificate, const std::string &key, TlsFault &fault, std::string &error);
enum class IoResult { Done, WantRead, WantWrite, Closed, Failed };
/* A context for connecting out; verify: the peer's certificate must chain to the system store. Null with error. */
SSL_CTX *tls_client_context(bool verify, std::string &error);
/* A session connecting to host over fd, with SNI for a name and, when verifying, the name or address checked
 * against the certificate; null when it cannot be made. */
SSL *tls_client_session(SSL_CTX *ctx, int fd, const std::string &host, bool verify);
IoResult tls_connect(SSL *ssl, std::string &error); /* error names an untrusted certificate's fault */
IoResult tls_accept(SSL *ssl, std::string &error);  /* error says so when the client refused the certificate */
IoResult tls_read(SSL *ssl, char *buf, size_t size, size_t &got, std::string &error);
IoResult tls_write(SSL *ssl, const char *buf, size_t size, size_t &sent, std::string &error);
void tls_end(SSL *ssl, bool established); /* a close_notify when established, then freed; null is fine */
void tls_free(ClientRec *c);

/* client.cpp */
/* One read: larger than any line, and a WebSocket frame of the size the module accepts fits in two. */
constexpr size_t READBUF_SIZE = 8192;
/* Reads per readiness event, so that one busy client cannot hold up the others. */
constexpr int READS_PER_EVENT = 4;
void client_accept(ListenerRec *l, int fd, const struct sockaddr_storage &addr);
void client_update_events(ClientRec *c);
void client_dns_done(ClientRec *c, struct hostent *he); /* he: a result for the client to own, or null */
/* Exits the dead clients in the order they died, as many as the pass has room for and at least one. */
void clients_reap();
/* A dead client leaves: its last words, the server's lists and channels, then its connection. A client with
 * deferred lines (fanout.cpp) exits once they are queued; fanout.cpp calls this again then. */
void client_exit(ClientRec *c);
void clients_tick();
/* Ends every client and runs the loop until each has written out what it was sent (within the bound of an ended
 * client's time) and its socket has closed; a second stop of the loop ends the wait at once. */
void clients_shutdown(const char *reason);
/* One read of the client through the raw input hooks (in pieces on a WebSocket listener, see RAWPACKET_PIECE)
 * to the IRC parser, until the client is dead. */
void client_input(ClientRec *c, char *buf, size_t got);
void client_pause_input(ClientRec *c, bool paused); /* reads stop, or start again with what TLS holds */
void client_mark_secure(ClientRec *c);              /* +z, which the secure-connect hooks may take away */
bool client_tls(const ClientRec *c); /* over TLS: its listener's, or its load balancer's as that one reports */
/* The connection of a client that has left the server goes, and the record with it: with a lingering close
 * (close_after_peer) when linger is set, else closed at once. */
void client_free(ClientRec *c, bool linger);
std::string client_name(const ClientRec *c); /* "nick[ip]", as the logs and the ERROR line name a client */

/* closing.cpp: the end of a connection. A client's last words are its ERROR line and its protocol's closing bytes
 * (the close hooks); from then on it is closing: it reads nothing, nothing more is queued for it, and it writes its
 * queue as the socket takes it, within a bound of time, cutting only between units; then its socket lingers. */
void closing_queue_last_words(ClientRec *c); /* past its send queue limit the units not yet started go first */
/* The client, gone from the server's lists and its last words queued, starts writing out its queue; false when
 * that is already done (or failed): the caller then frees it. True: closing.cpp frees it when it is done. */
bool closing_start(ClientRec *c);
void closing_event(ClientRec *c); /* its socket is ready */
/* Runs the loop until every closing client and lingering socket is done or a second stop; then closes the rest. */
void closing_wait_all();

/* Shuts the socket for writing and reads it away until the peer closes too (or a timer runs, or the peer sends
 * 64 KiB more), then closes it: a close with unread bytes would reset the connection and lose the last bytes sent.
 * When lingering sockets already hold a quarter of the descriptor limit, closes it at once. The loop owns fd from
 * here. */
void close_after_peer(int fd);
/* One recv or send on a non-blocking socket, retried when a signal cut it short. */
IoResult socket_read(int fd, char *buf, size_t size, size_t &got, std::string &error);
IoResult socket_write(int fd, const char *buf, size_t size, size_t &sent, std::string &error);
/* Marks the client dead as dead_socket does, with the kind of end (CLOSE_KIND_*) its close hooks are told. */
int client_end(Client *client, const char *reason, int kind);
std::string client_display_host(const std::string &ip);
std::string client_address_text(const struct sockaddr_storage &addr); /* the IP text, IPv4-mapped as IPv4 */

/* limits.cpp: every accepted client is counted until its exit; a refused one is dead. */
bool limits_admit(ClientRec *c);       /* at the accept; false: refused */
bool limits_registering(ClientRec *c); /* a check deferred to the registration; false: refused */
bool limits_after_input(ClientRec *c); /* the check of an address changed by the input hooks; false: refused */
void limits_forget(ClientRec *c);      /* at the exit */
void limits_init();                    /* follows the address changes that modules report */

/* sendq.cpp */
constexpr size_t DBUF_BLOCK_SIZE = 4096 - 64; /* one allocation of a page with the block's links and unit list */
size_t dbuf_peek(const DBuf *queue, const char **data);
size_t dbuf_gather(const DBuf *queue, struct iovec *iov, size_t max); /* the first max blocks' unsent bytes */
size_t dbuf_copy(const DBuf *queue, char *out, size_t max); /* the first unsent bytes, at most max, copied to out */
void dbuf_delete(DBuf *queue, size_t count);
void dbuf_clear(DBuf *queue);
/* Where each unit of the unsent bytes begins (each dbuf_put is one unit), as offsets from the first unsent byte,
 * ascending; a queue whose first unit is partly sent does not begin with 0. */
std::vector<size_t> dbuf_unit_starts(const DBuf *queue);
/* Drops the units that have not started going out, but for the last units that make up at least keep_last bytes:
 * the unit partly sent stays whole, and so do the units among the first begun bytes (which a blocked TLS write has
 * taken). The bytes dropped. */
size_t dbuf_drop_unstarted(DBuf *queue, size_t keep_last, size_t begun = 0);
/* One line through the raw output hooks onto the send queue; the line is cut to IRC_LINE_MAX with CR LF, and
 * the tags the client's capabilities ask for go before it. */
void send_line(ClientRec *to, std::string_view line, ClientRec *from = nullptr, const OutTags *tags = nullptr);
/* The same with the tags already made ("@tag;tag " or ""), whole or not at all. */
void send_line_tagged(ClientRec *to, std::string_view tags, std::string_view line, ClientRec *from = nullptr);
/* A relayed line the same way, cut to IRC_INPUT_MAX: the upstream's message tags may be longer than 512. */
void send_relayed_line(ClientRec *to, std::string_view line);
/* What those do once nothing waits for the client in fanout.cpp: the tags (made already) and the line cut to limit
 * bytes with its CR LF through the raw output hooks onto the send queue; nothing for a closing client. */
void queue_line_now(ClientRec *to, std::string_view tags, std::string_view line, size_t limit, ClientRec *from);
unsigned int sendq_limit(const ClientRec *c);
void flush_pending();
/* Turns Nagle's algorithm off on a TCP socket of a client or an upstream; false when the socket refuses. */
bool socket_nodelay(int fd);
void forget_pending(ClientRec *c);

/* fanout.cpp: lines for many clients, delivered across loop passes in each client's order. A line for many goes
 * at once to each recipient with nothing deferred while the pass has room; the others keep it in their backlog,
 * held once for all of them. Every later line for a client with a backlog (any send_line) joins the backlog, and
 * a dead client's exit waits until its backlog is out: each client gets its lines in the order they were made,
 * and everything made before its end. A step of each pass works through the backlogs, a client at a time. */
/* line to each of to but the dead, from from (null: the server) with tags (null: only server-time's, the time
 * of the first recipient's line). */
void fanout_send(std::vector<ClientRec *> to, std::string_view line, ClientRec *from, const OutTags *tags);
/* True when c has lines waiting: the line (its tags made already) joined them. False: nothing was done. */
bool fanout_behind(ClientRec *c, std::string_view tags, std::string_view line, size_t limit, ClientRec *from);
/* True when the dead client c has lines waiting: its exit (client_exit) runs once they are queued, and it reads
 * nothing meanwhile. False: nothing was done. */
bool fanout_defer_exit(ClientRec *c);
/* Before the flush: queues backlogs, client by client, until the pass is full, and at least FANOUT_MIN_SHARE lines
 * whatever input spent; asks for the next pass at once while any is left. */
void fanout_step();
void fanout_drain();              /* queues every backlog and runs the exits behind them (the shutdown) */
bool fanout_idle();               /* no client has a backlog */
void fanout_forget(ClientRec *c); /* c is freed: the lines it sent that still wait go on without their source */
/* The places in the backlogs one client's lines may take before its input waits: the turns queue some 4096 lines a
 * pass, so this is four passes' worth, enough to keep a sender's lines flowing while it waits, and 128 KiB of
 * places (a line for many is held once for all of them). */
constexpr size_t FANOUT_SOURCE_LIMIT = 16384;
/* The places in all backlogs together before every client with lines in them waits: sixteen senders' worth, some
 * 64 passes, 2 MiB of places; more senders at once share it. */
constexpr size_t FANOUT_TOTAL_LIMIT = 262144;
/* True when c may not run its next line yet: its lines (see fanout_charge) take more than FANOUT_SOURCE_LIMIT
 * places in the backlogs, or any while all of them take more than FANOUT_TOTAL_LIMIT. c is then held (irc_hold's
 * HOLD_FANOUT) and its reads paused until they take at most half of each; a step lets it go on then, in the order
 * it was held. A held client is not idle (clients_tick) and its unread lines are no flood. */
bool fanout_hold_source(ClientRec *c);
size_t fanout_places(); /* the places in all backlogs together */
/* The server's lines made from now on (replies, notices) take c's places (null: no one's) as c's own lines do; the
 * client charged before. */
ClientRec *fanout_charge(ClientRec *c);

/* dns.cpp */
bool dns_init();
void dns_close();
void dns_tick();
/* The addresses of a host name or address through c-ares, for connecting to port, of one family or AF_UNSPEC.
 * done runs once, perhaps before this returns: with the addresses, or with none and why. While the lookup runs
 * *handle points at it (dns_cancel drops the answer); it is cleared before done runs. */
struct DnsQuery;
using AddressesFunc = void (*)(void *arg, const std::vector<struct sockaddr_storage> &found, const std::string &why);
void dns_addresses(const std::string &host, int port, int family, AddressesFunc done, void *arg, DnsQuery **handle);
void dns_cancel(DnsQuery **handle);

/* irc/parse.cpp: an IRC line split in place. */
struct IrcMessage {
	char *tags = nullptr; /* the text after '@', or null */
	char *command = nullptr;
	const char *params[IRC_MAX_PARAMS + 1] = {};
	int count = 0;
};
bool irc_parse_line(char *line, IrcMessage &out);
/* The next line of queue from start, without its end (CR, LF or CR LF), cut to IRC_INPUT_MAX; start moves past
 * it. False when no line end follows start. */
bool irc_next_line(std::string_view queue, size_t &start, std::string_view &line);
/* True when queue holds a complete line that is not empty (the LF of a CR LF may be all that is left). */
bool irc_holds_line(std::string_view queue);
/* Runs the waiting lines of the lagged clients whose lag has run down, and keeps a timer for the earliest. */
void client_run_lagged();
/* Why a client's commands wait: each reason holds them until it is gone, whatever the others do. */
enum HoldReason : unsigned {
	HOLD_WORKER = 1, /* an answer from the worker (OPER's or PASS's hash check) */
	HOLD_FANOUT = 2, /* its lines wait in others' backlogs (fanout_hold_source) */
	HOLD_LOOKUP = 4, /* its host name lookup, which its registration waits for */
};
/* Holds the client's commands back for why (its lines wait in its receive queue), or takes that reason away: they
 * run again at once when no other reason holds them. */
void irc_hold(ClientRec *c, HoldReason why, bool held);
/* c's read found its peer closed. True when c is registered and complete lines of c wait for a hold: c reads nothing
 * more, its lines run once the holds are gone, and it then ends with "Connection closed" unless a line ended it first.
 * False: nothing waits, and c is the caller's to end. */
bool irc_hang_up(ClientRec *c);
std::string irc_fold(std::string_view name); /* ascii casemapping */

/* irc/tags.cpp */
/* The client-only tags ("+name[=value]") of a received line's tag text, joined by ';' in out; false when the
 * text is longer than CLIENT_TAGS_MAX allows. */
bool tags_client_only(std::string_view tags, std::string &out);
std::string tags_time_now(); /* "YYYY-MM-DDThh:mm:ss.sssZ" */
/* A message id no other message of this server gets, in this run or another: a random prefix drawn at the
 * first call, then a counter. */
std::string tags_msgid();
/* "@tag;tag " for the client, from its capabilities and the event's tags (null: none); "" when no tag applies.
 * The text stays valid until the next call. */
std::string_view tags_for(const ClientRec *to, const OutTags *tags);

/* irc/caps.cpp */
void irc_register_cap();
unsigned irc_offered_caps(); /* the Capability bits offered now: all but set::disabled-capabilities */
/* After a new configuration, with the bits offered before it: CAP DEL and CAP NEW to the clients of cap-notify,
 * and what is gone turned off for every client. */
void irc_caps_changed(unsigned before);

/* irc/labels.cpp: the reply to a labelled command of a client of labeled-response. Between label_begin and
 * label_end the lines to that client are held; label_end sends them with the label: an ACK for none, the label
 * on a single line, a labeled-response batch for more (each line labelled for a client without batch). */
/* True when the line's tag text carries a label and the client asked for labeled-response: call label_end after
 * the command. False: nothing is held. */
bool label_begin(ClientRec *c, std::string_view tags);
/* True when the line to the client was held for the reply, with its tags as they are now. */
bool label_hold(ClientRec *to, std::string_view line, ClientRec *from, const OutTags *tags);
void label_end(); /* a client that died meanwhile gets the lines held before, and no ACK */
/* The label of c's running command, taken out of the running reply when nothing is held yet, so that label_end
 * sends no ACK: a command answered later (after work off the loop) gives it to label_resume then. Empty: none. */
std::string label_defer(ClientRec *c);
/* Holds the lines to c for label again, as label_begin does; false when label is empty or a reply is running. */
bool label_resume(ClientRec *c, const std::string &label);

/* irc/commands.cpp */
void irc_register_commands();
void irc_try_register(ClientRec *c);
/* c's reverse lookup has ended: a registration that waited for it goes on, answered with the label of the command
 * that completed it, and c's lines held meanwhile run. */
void irc_lookup_done(ClientRec *c);
void irc_client_gone(ClientRec *c, const std::string &reason);
void irc_send_numeric(ClientRec *c, int numeric, const std::string &text);
void irc_ping_tick(ClientRec *c);
/* Marks c away with message, or back when message is empty; answers 306 or 305. */
void irc_set_away(ClientRec *c, const std::string &message);
/* The status prefixes of member m: the highest only ("@"), or every one it has ("@+") when all is set. */
std::string irc_member_prefix(const Channel *ch, const ClientRec *m, bool all = false);
/* Whether text matches mask, both compared case-folded; * matches any run of bytes, ? any one byte. */
bool irc_mask_match(std::string_view mask, std::string_view text);
/* A ban mask in its full nick!user@host form: "nick" is nick!*@*, "user@host" is *!user@host. */
std::string irc_ban_mask(const std::string &mask);

/* paths.cpp. The module directory relative to the server binary's directory: installed, and in the build tree. */
extern const char *const MODULE_DIR_FROM_BINARY;
constexpr const char *MODULE_DIR_IN_BUILD = "modules";
/* The installed module directory beside binary when it exists, else the build tree's. */
std::string module_dir_beside(const std::string &binary);
std::string own_binary(); /* the running server's path; empty when /proc does not say */
/* The docs directory of an installed server beside binary when it exists, else the source tree's (a binary of the
 * build tree). */
std::string doc_dir_beside(const std::string &binary);
/* The script that makes a self-signed certificate, installed beside binary, else the source tree's. */
std::string cert_script_beside(const std::string &binary);
/* A file name of config_file taken relative to that file's directory; absolute names, empty ones and those of
 * the built-in configuration (config_file empty) come back unchanged. */
std::string resolve_beside(const std::string &config_file, const std::string &name);

/* gateway_connect.cpp, gateway_relay.cpp: relaying the clients of a gateway listener to an upstream IRC server. */
void gateway_init();                                               /* its hooks */
void gateways_apply(const std::vector<GatewaySettings> &settings); /* the records new clients use */
std::shared_ptr<GatewayRec> gateway_named(const std::string &name);
void gateway_client_new(ClientRec *c);                /* accepted on a gateway listener */
void gateway_client_progress(ClientRec *c);           /* a TLS handshake, a lookup or a WebSocket handshake finished */
void gateway_client_chunk(ClientRec *c, bool passed); /* the raw input hooks ran; passed: the bytes went on */
void gateway_client_input(ClientRec *c);              /* its receive queue has new bytes */
void gateway_client_drained(ClientRec *c);            /* bytes of its send queue went out */
void gateway_client_gone(ClientRec *c, const std::string &reason); /* its exit: the upstream is told and closed */
bool gateway_relaying(const ClientRec *c);
/* Once a second for a relaying client: one whose upstream waits for its send queue, which has not moved for twice
 * its class's pingfreq, reads nothing and is ended with "Max SendQ exceeded". */
void gateway_tick(ClientRec *c, time_t now);
void gateways_flush(); /* before sleeping: the bytes the clients sent in this pass go to their upstreams */
/* The reverse name when the forward lookup of it found the address ip, else empty. */
std::string confirmed_name(const std::string &name, const std::string &ip,
                           const std::vector<struct sockaddr_storage> &found);
/* The address as the WEBIRC line carries it: IPv4-mapped as IPv4, ':' first given a leading 0. */
std::string webirc_address(const std::string &ip);
/* WEBIRC password gateway hostname ip [secure]; hostname: the confirmed reverse name, or empty for the address. */
std::string webirc_line(const GatewaySettings &gw, const std::string &hostname, const std::string &ip, bool secure);
/* The upstreams' indexes in the order a new relay tries them; last_used: the index a relay last connected to. */
std::vector<size_t> upstream_order(int balance, size_t count, size_t last_used);

/* irc/opers.cpp */
void irc_register_opers();

/* worker.cpp: work that can take long (a password hash) runs on a worker thread, one job after another, never on
 * the loop. A job gets copies of what it needs and touches nothing of the loop's; what it returns, the loop runs
 * in a later pass, unless the job's owner was forgotten meanwhile. */
using WorkDone = std::function<void()>;
using Work = std::function<WorkDone()>;
/* Queues work for owner (the thread starts with the first job); false, with a log line, when the thread cannot
 * be started: nothing was queued. */
bool worker_post(const void *owner, Work work);
void worker_forget(const void *owner); /* owner is gone: the results of its jobs are dropped */
void worker_stop();                    /* waits for the job that runs; those not run and their results are dropped */

/* settings.cpp: testing and applying a configuration. */
int config_test_modules(ConfigFile *cf, ServerSettings &s, std::vector<Module *> &loaded);
/* False when a listener could not be opened; failed gets each one's "IP:PORT". */
bool config_apply(ConfigFile *cf, ServerSettings &s, std::vector<Module *> &fresh, std::vector<std::string> &failed);
/* 0 when the configuration is good (test_only) or applied; 1 when not, with why saying what stopped it. */
int server_start(const std::string &file, bool test_only, std::string &why);
/* What a rehash did: the configuration messages it gave ("[error] TEXT"), in order, and the verdict in words. */
struct RehashOutcome {
	std::vector<std::string> messages;
	bool applied = false; /* the new configuration runs, perhaps without a listener that could not open */
	std::string verdict;
};
/* Rereads config_path and applies it when it has no errors; who: who asked, for the log ("SIGHUP", an oper). */
RehashOutcome server_rehash(const std::string &who);
extern std::string config_path;

} // namespace qrvn

#endif
