/* The server's own records and the calls between its subsystems; the host interface is host/quorvane.h. */
#ifndef QUORVANE_SERVER_H
#define QUORVANE_SERVER_H

#include "host/quorvane.h"
#include "quorvane/config.h"

#include <openssl/ssl.h>
#include <sys/uio.h>

#include <cstdint>
#include <ctime>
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
	bool permanent = false;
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
constexpr size_t IRC_LINE_MAX = 512;         /* a message with its CR LF (modern IRC client protocol) */
constexpr size_t IRC_INPUT_MAX = 8191 + 512; /* the tags allowance of IRCv3 message-tags plus a message */
constexpr size_t IRC_TAGS_MAX = 8191;        /* IRCv3 message-tags: a line's tags with '@' and the space */
constexpr size_t CLIENT_TAGS_MAX = 4094;     /* IRCv3 message-tags: the tag data a client may send */
constexpr size_t IRC_MAX_PARAMS = 15;
constexpr size_t NICKLEN = 30;
constexpr size_t CHANNELLEN = 32;
constexpr size_t USERLEN = 10;
constexpr size_t TOPICLEN = 307;
constexpr const char *NETWORK_NAME = "Quorvane";

/* log.cpp: one line on stderr per event. */
void log_line(int level, const char *subsystem, const char *event_id, const std::string &message);

/* loop.cpp: the epoll loop. Handlers run for the readiness bits of their descriptor. */
using EventFunc = void (*)(void *arg, uint32_t events);
bool loop_init();
void loop_close();
bool loop_add(int fd, uint32_t events, EventFunc func, void *arg);
void loop_modify(int fd, uint32_t events);
void loop_remove(int fd);
void loop_run();
void loop_stop();
int64_t now_ms(); /* monotonic */
time_t now_s();   /* monotonic seconds */

struct ClassRec {
	ConnectionClass cc{};
	std::string name;
	bool flood_control = true;
	int maxperip = 0;   /* clients from one address; 0: any number */
	int maxclients = 0; /* clients in the class; 0: any number */
	int clients = 0;    /* clients counted in it now */
};

struct ListenerRec {
	Listener l{};
	ListenSettings settings;
	int fd = -1;
	SSL_CTX *tls = nullptr;
	ClassRec *cls = nullptr;
	int users = 0; /* clients that still point at this record */
	bool active = false;
};

struct Channel;

/* Capabilities a client turns on with CAP REQ. */
enum Capability : unsigned {
	CAP_SERVER_TIME = 1u << 0,
	CAP_MESSAGE_TAGS = 1u << 1,
	CAP_ECHO_MESSAGE = 1u << 2,
};

/* The tags of one outgoing event: the time it happened ("" for the time of sending) and the client-only tags
 * of the line that caused it, for the clients whose capabilities want them. */
struct OutTags {
	std::string time;
	std::string client_only;
};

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
	uint32_t events = 0; /* the epoll interest currently set */
	std::string nick = "*";
	std::string user;
	std::string realname;
	std::string hostname;
	bool nick_given = false;
	bool user_given = false;
	bool cap_negotiating = false;
	unsigned caps = 0; /* Capability bits */
	bool registered = false;
	std::string dead_reason;
	std::string recvq;     /* input bytes not yet parsed into commands */
	int64_t lag_until = 0; /* fake lag: the client's commands wait until this time (ms) */
	time_t connected_at = 0;
	time_t last_active = 0;
	time_t dns_deadline = 0; /* registration stops waiting for the reverse lookup at this time */
	bool ping_sent = false;
	bool in_lag_list = false;
	bool in_pending = false;
	std::vector<Channel *> channels;
	std::string oper_name;       /* the oper block it logged in with while +o */
	std::string limit_key;       /* the address it is counted under */
	bool counted = false;        /* in the counts of its address and class */
	bool limit_deferred = false; /* its address is checked when it registers, after a proxy has named it */
};

struct Channel {
	std::string name;
	std::string topic;
	std::string topic_by;
	time_t topic_time = 0;
	time_t created = 0;
	std::vector<ClientRec *> members;
	std::vector<ClientRec *> ops;
};

/* User modes of the server's own (UMODE_SECURE is the host interface's). */
constexpr long UMODE_INVISIBLE = 1L << 0; /* +i: hidden from WHO and NAMES of those sharing no channel */
constexpr long UMODE_OPER = 1L << 2;      /* +o: an IRC operator */

inline ClientRec *rec(Client *client)
{
	return static_cast<ClientRec *>(client->host);
}
inline bool is_dead(const ClientRec *c)
{
	return c->client.flags & CLIENT_FLAG_DEAD;
}

/* The running server's state. */
struct Server {
	ServerSettings settings;
	std::string module_dir;
	std::vector<std::unique_ptr<ClassRec>> classes;
	std::vector<std::unique_ptr<ListenerRec>> listeners;
	std::vector<ClientRec *> clients;
	std::vector<ClientRec *> dead;
	std::vector<ClientRec *> lagged; /* clients with input waiting for their fake lag */
	std::map<std::string, ClientRec *> nicks;
	std::map<std::string, Channel *> channels;
	std::vector<std::string> motd;
	time_t started = 0;
	bool shutting_down = false;
};
extern Server g;

/* modules.cpp */
Module *module_load(const std::string &name, const std::string &dir); /* dlopen, checks, Mod_Test */
bool module_init(Module *m);
void module_load_done(Module *m);
void module_unload(Module *m); /* Mod_Unload when initialised, slot entries released, dlclose */
void modules_unload_all();
std::vector<Module *> &modules();
Module *module_find(const std::string &name);
void slots_release(Client *client);
/* A hook handler called through the type of its hook. */
template <class F> F hook_as(const Hook *h)
{
	return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(h->intfunc));
}
struct CommandEntry {
	CommandFunc func;
	int maxpara;
	int flags;
	Module *owner;
};
const CommandEntry *command_find(const std::string &name);
void commands_remove_owned(Module *m);
void commands_clear();
void hooks_clear();

/* listener.cpp */
bool listener_open(ListenerRec *l);
void listener_close(ListenerRec *l);

/* tls.cpp */
SSL_CTX *tls_context(const std::string &certificate, const std::string &key, std::string &error);
enum class IoResult { Done, WantRead, WantWrite, Closed, Failed };
IoResult tls_accept(ClientRec *c, std::string &error);
IoResult tls_read(ClientRec *c, char *buf, size_t size, size_t &got, std::string &error);
IoResult tls_write(ClientRec *c, const char *buf, size_t size, size_t &sent, std::string &error);
void tls_free(ClientRec *c);

/* client.cpp */
void client_accept(ListenerRec *l, int fd, const struct sockaddr_storage &addr);
void client_update_events(ClientRec *c);
void client_dns_done(ClientRec *c, struct hostent *he); /* he: a result for the client to own, or null */
void clients_reap();
void clients_tick();
void clients_shutdown(const char *reason);
void client_run_lagged();
/* The length of the next piece of a read on a WebSocket listener for the raw input hooks, left bytes remaining
 * at buf (at least one); first: nothing of the connection has reached the hooks yet. See RAWPACKET_PIECE. */
size_t input_piece(const char *buf, size_t left, bool first);
std::string client_display_host(const std::string &ip);
std::string client_address_text(const struct sockaddr_storage &addr); /* the IP text, IPv4-mapped as IPv4 */

/* limits.cpp: every accepted client is counted until its exit; a refused one is dead. */
bool limits_admit(ClientRec *c);       /* at the accept; false: refused */
bool limits_registering(ClientRec *c); /* a check deferred to the registration; false: refused */
void limits_forget(ClientRec *c);      /* at the exit */
void limits_init();                    /* follows the address changes that modules report */

/* sendq.cpp */
constexpr size_t DBUF_BLOCK_SIZE = 4096 - 32; /* one allocation of a page with the block's links */
size_t dbuf_peek(const DBuf *queue, const char **data);
size_t dbuf_gather(const DBuf *queue, struct iovec *iov, size_t max); /* the first max blocks' unsent bytes */
void dbuf_delete(DBuf *queue, size_t count);
void dbuf_clear(DBuf *queue);
/* One line through the raw output hooks onto the send queue; the line is cut to IRC_LINE_MAX with CR LF, and
 * the tags the client's capabilities ask for go before it. */
void send_line(ClientRec *to, std::string_view line, ClientRec *from = nullptr, const OutTags *tags = nullptr);
void flush_pending();
void forget_pending(ClientRec *c);

/* dns.cpp */
bool dns_init();
void dns_close();
void dns_tick();

/* irc/parse.cpp: an IRC line split in place. */
struct IrcMessage {
	char *tags = nullptr; /* the text after '@', or null */
	char *command = nullptr;
	const char *params[IRC_MAX_PARAMS + 1] = {};
	int count = 0;
};
bool irc_parse_line(char *line, IrcMessage &out);
std::string irc_fold(std::string_view name); /* ascii casemapping */
size_t utf8_cut(std::string_view text,
                size_t limit); /* the longest prefix of at most limit bytes ending on a character */

/* irc/tags.cpp */
/* The client-only tags ("+name[=value]") of a received line's tag text, joined by ';' in out; false when the
 * text is longer than CLIENT_TAGS_MAX allows. */
bool tags_client_only(std::string_view tags, std::string &out);
std::string tags_time_now(); /* "YYYY-MM-DDThh:mm:ss.sssZ" */
/* "@tag;tag " for the client, from its capabilities and the event's tags (null: none); "" when no tag applies. */
std::string tags_for(const ClientRec *to, const OutTags *tags);

/* irc/caps.cpp */
void irc_register_cap();

/* irc/commands.cpp */
void irc_register_commands();
void irc_try_register(ClientRec *c);
void irc_client_gone(ClientRec *c, const std::string &reason);
void irc_send_numeric(ClientRec *c, int numeric, const std::string &text);
void irc_ping_tick(ClientRec *c);
/* Whether text matches mask, both compared case-folded; * matches any run of bytes, ? any one byte. */
bool irc_mask_match(std::string_view mask, std::string_view text);

/* irc/opers.cpp */
void irc_register_opers();

/* settings.cpp: testing and applying a configuration. */
int config_test_modules(ConfigFile *cf, ServerSettings &s, std::vector<Module *> &loaded);
bool config_apply(ConfigFile *cf, ServerSettings &s, std::vector<Module *> &fresh);
int server_start(const std::string &file, bool test_only);
void server_rehash();
extern std::string config_path;

} // namespace qrvn

#endif
