/* The host interface: the records, numbers and operations that a Quorvane module may use. */
#ifndef QUORVANE_HOST_H
#define QUORVANE_HOST_H

#include <netdb.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Symbols a module exports to the host, and host symbols a module calls. */
#define QRVN_EXPORT __attribute__((visibility("default")))

/* The interface tag a module's header must carry to be loaded by this host. */
#define QUORVANE_MODULE_INTERFACE "quorvane-8"

/* Hook types. */
#define HOOKTYPE_CONFIG_TEST 55    /* int (ConfigFile *, ConfigNode *, int type, int *errors) */
#define HOOKTYPE_CONFIG_RUN_EX 57  /* int (ConfigFile *, ConfigNode *, int type, void *record) */
#define HOOKTYPE_RAWPACKET_IN 70   /* int (Client *, const char *buf, int *length) */
#define HOOKTYPE_PACKET 71         /* int (Client *from, Client *to, Client *intended, char **msg, int *length) */
#define HOOKTYPE_SECURE_CONNECT 88 /* int (Client *) */
#define HOOKTYPE_IP_CHANGE 111     /* int (Client *, const char *oldip) */
/* int (Client *, const char *reason, int kind): run once for a local client whose connection the host is
 * closing and can still write to, after its ERROR line has been queued and before the host sends what is
 * queued and closes the socket (not after end_after_answer). The reason is the kill reason; kind is one of
 * CLOSE_KIND_*. A handler may append the connection's last bytes with dbuf_put: nothing is queued for the client after
 * the handlers. Every handler runs; the results are not used. */
#define HOOKTYPE_CLOSE_CONNECTION 112
#define MAXHOOKTYPES 160

/* Limits of the websocket module's input that the host's piecing of reads must respect. */
#define WEBSOCKET_LINE_MAX 2047 /* the longest handshake line the module assembles, its LF included */
#define WEBSOCKET_RUN_MAX 4095  /* the largest client frame the module takes, whatever the pieces */
/* On a WebSocket listener a read reaches the HOOKTYPE_RAWPACKET_IN hooks in pieces. A connection's first read
 * is one piece when it fits in a line; else its first piece runs to its first LF when that comes within one
 * byte more than a line (a request line needs no LF, so it may lose that to the module's room), or is a line's
 * worth: no request line within the limit is ever cut. Every later piece is at most RAWPACKET_PIECE bytes. */
#define RAWPACKET_FIRST_PIECE WEBSOCKET_LINE_MAX
#define RAWPACKET_PIECE 1024

/* The longest line the host hands the HOOKTYPE_PACKET hooks, its CR LF included: a relayed line may be as long as
 * the host's input limit, the tags allowance of IRCv3 message-tags (8191 bytes) and a 512-byte message. */
#define HOST_LINE_MAX (8191 + 512)

/* Configuration types handed to HOOKTYPE_CONFIG_TEST and HOOKTYPE_CONFIG_RUN_EX. */
#define CONFIG_LISTEN_OPTIONS 11 /* items of listen::options; the record is the Listener */

/* Data slot kinds. */
#define MODDATATYPE_CLIENT 3 /* one entry per Client */
#define MODDATA_MAX_CLIENT 12

/* Module options of ModuleSetOptions. */
#define MOD_OPT_PERM 2 /* the module may not be unloaded by a rehash */

/* Log levels of do_quorvane_log. */
#define ULOG_DEBUG 1000
#define ULOG_INFO 3000
#define ULOG_WARNING 4000
#define ULOG_ERROR 5000
#define ULOG_FATAL 6000

/* Why the host ends a connection, as HOOKTYPE_CLOSE_CONNECTION handlers are told. */
#define CLOSE_KIND_NORMAL 1 /* the client quit, or the server shuts down */
#define CLOSE_KIND_POLICY 2 /* the server ended it: timeouts, flood, send queue, any dead_socket of a module */
#define CLOSE_KIND_GONE 3   /* the peer closed the connection or it failed: nothing more reaches the peer */

/* Client flags. */
#define CLIENT_FLAG_DEAD 0x2
#define CLIENT_FLAG_DNS_PENDING 0x100

typedef struct Module Module;
typedef struct MessageTag MessageTag;
typedef struct LogData LogData;
typedef struct DBufBlock DBufBlock;

/* A send queue: a chain of blocks owned by the host, and the number of bytes in them. */
typedef struct DBuf {
	unsigned int length;
	DBufBlock *head;
	DBufBlock *tail;
} DBuf;

/* The send queue limit, in bytes, of a client without a connection class, and of a class that names none: the
 * host and the module must judge such a client alike. */
#define DEFAULT_SEND_QUEUE_LIMIT 3000000

typedef struct ConnectionClass {
	char *name;
	unsigned int send_queue_limit; /* bytes */
	unsigned int recv_queue_limit; /* bytes */
	int ping_frequency;            /* seconds */
	void *host;                    /* the host's own record */
} ConnectionClass;

typedef struct Listener {
	int websocket_type;      /* 0: not a WebSocket listener; else the framing type */
	char *websocket_forward; /* address of the trusted reverse proxy, or null */
	void *host;              /* the host's own record */
} Listener;

typedef struct LocalClient {
	DBuf send_queue;
	ConnectionClass *connection_class; /* or null */
	Listener *listener;                /* or null */
	uint64_t input_counter;            /* bytes read and handed on as input */
	struct hostent *host_lookup;       /* cached reverse lookup result, or null */
	char address_text[64];
	char peer_address[64]; /* the address the connection comes from: a load balancer's where its PROXY header
	                        * named the client's (ip); else the same as ip before any Forwarded header */
} LocalClient;

typedef struct Client {
	LocalClient *local; /* null for a client of another server */
	unsigned long flags;
	long user_modes;
	char *ip;
	void *data_slots[MODDATA_MAX_CLIENT];
	void *host; /* the host's own record */
} Client;

typedef struct ConfigFile {
	char *filename;
	struct ConfigNode *items;
} ConfigFile;

typedef struct ConfigNode {
	char *name;
	char *value; /* or null */
	struct ConfigNode *items;
	struct ConfigNode *next;
	ConfigFile *file;
	int line;
} ConfigNode;

typedef struct Configuration {
	int allowed_channelchars; /* 1: any characters allowed in channel names */
	int dns_lookups_disabled;
	const char *webredir_url; /* set::webredir-url, or null */
	int web_client;           /* set::web-client: webredir answers with the web client page instead */
} Configuration;

typedef struct ModuleInfo {
	short size;
	short module_load;
	Module *handle;
} ModuleInfo;

typedef struct ModuleHeader {
	const char *name;
	const char *version;
	const char *description;
	const char *author;
	const char *modversion; /* the interface tag */
} ModuleHeader;

/* A data slot: the record a module registers and the handle the host returns. */
typedef struct ModDataRegistration {
	struct ModDataRegistration *prev;
	struct ModDataRegistration *next;
	const char *name;
	Module *owner;
	int type;
	int slot;
	int unloaded;
	void (*free)(void **entry);
	const char *(*serialize)(void **entry);
	void (*unserialize)(const char *text, void **entry);
	int sync;
	int remote_write;
	int self_write;
} ModDataRegistration;

typedef int (*HookIntFunc)(void);

typedef struct Hook {
	struct Hook *next;
	int type;
	int priority;
	HookIntFunc intfunc;
	Module *owner;
} Hook;

/* Handler lists by hook type, each in the order the host runs them. */
extern QRVN_EXPORT Hook *Hooks[MAXHOOKTYPES];
extern QRVN_EXPORT Configuration iConf;     /* the active configuration */
extern QRVN_EXPORT Configuration tempiConf; /* the configuration being applied */
extern QRVN_EXPORT int non_utf8_nick_chars_in_use;
extern QRVN_EXPORT long UMODE_SECURE;

/* Registration. */
QRVN_EXPORT Hook *HookAddMain(Module *module, int hooktype, int priority, HookIntFunc intfunc, void (*voidfunc)(void),
                              char *(*stringfunc)(void), const char *(*conststringfunc)(void));
QRVN_EXPORT ModDataRegistration *ModDataAdd(Module *module, ModDataRegistration req);
QRVN_EXPORT void ModuleSetOptions(Module *module, int option, int value);
QRVN_EXPORT int is_module_loaded(const char *name);

/* Commands: the handler gets the parameters as parv[1..parc-1], parv[parc] null. */
typedef void (*CommandFunc)(Client *client, MessageTag *mtags, int parc, const char *parv[]);
#define CMD_UNREGISTERED 0x1 /* may be used before registration */
#define CMD_USER 0x2         /* may be used by registered users */
QRVN_EXPORT void *CommandAdd(Module *module, const char *cmd, CommandFunc func, int maxpara, int flags);

/* Clients. */
QRVN_EXPORT int do_cmd(Client *client, MessageTag *mtags, const char *cmd, int parc, const char *parv[]);
/* Marks the client dead with the reason (copied at once); the host closes it after the current event, as a
 * CLOSE_KIND_POLICY end. -1. */
QRVN_EXPORT int dead_socket(Client *client, const char *reason);
/* Marks the client dead as dead_socket does, for a module that has queued its whole answer in a protocol of its
 * own (an HTTP response): nothing follows the answer, neither the ERROR line nor a closing frame, and the host
 * writes it out and closes the connection. The reason is logged. -1. */
QRVN_EXPORT int end_after_answer(Client *client, const char *reason);
/* Appends one unit of output (a line, a frame, an answer): when the host has to stop writing a connection early it
 * stops between units, never inside one. */
QRVN_EXPORT void dbuf_put(DBuf *queue, const char *data, size_t length);
/* Writes as much of the client's send queue as the connection takes now: 1 when the queue is empty, 0 when the
 * rest waits for the connection to take more (or for its TLS handshake), -1 when the client has no connection, or
 * when the write failed (the client is then killed with "Write error: REASON"). */
QRVN_EXPORT int send_queued(Client *client);
/* Parses the bytes as IRC input of the client; 0 when the client was killed. */
QRVN_EXPORT int process_packet(Client *client, char *readbuf, int length, int killsafely);
QRVN_EXPORT void add_fake_lag(Client *client, long msec);

/* Reverse DNS. */
QRVN_EXPORT void quorvanedns_delreq_bycptr(Client *client);
/* Starts a lookup of the client's ip: the result when known at once, else null while pending. */
QRVN_EXPORT struct hostent *quorvanedns_doclient(Client *client);
QRVN_EXPORT void quorvane_free_hostent(struct hostent *he);

/* Configuration messages. */
QRVN_EXPORT void config_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
QRVN_EXPORT void config_error_empty(const char *file, int line, const char *block, const char *entry);
QRVN_EXPORT void config_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Logging: the items fill the $name placeholders of the message; the list ends with a null. */
QRVN_EXPORT LogData *log_data_string(const char *name, const char *value);
QRVN_EXPORT LogData *log_data_integer(const char *name, int64_t value);
QRVN_EXPORT void do_quorvane_log(int loglevel, const char *subsystem, const char *event_id, Client *client,
                                 const char *msg, ...);

/* Pure utilities. */
QRVN_EXPORT void *safe_alloc(size_t size);   /* zero-filled, never null */
QRVN_EXPORT char *our_strdup(const char *s); /* never null for a non-null s */
QRVN_EXPORT size_t strlcpy(char *dst, const char *src, size_t size);
QRVN_EXPORT size_t strlcat(char *dst, const char *src, size_t size);
/* The next token of str (or of the saved rest when str is null), cut in place at any byte of fs. */
QRVN_EXPORT char *strtoken(char **save, char *str, const char *fs);
QRVN_EXPORT void skip_whitespace(char **p);
QRVN_EXPORT int is_valid_ip(const char *ip);
/* Writes the 20-byte SHA-1 digest of len bytes of src. */
QRVN_EXPORT void sha1hash_binary(unsigned char *dst, const char *src, size_t len);
/* Base64 of srclength bytes, NUL-terminated; the text's length, or -1 when it does not fit. */
QRVN_EXPORT int b64_encode(const unsigned char *src, size_t srclength, char *target, size_t targsize);
/* The text as valid UTF-8, NUL-terminated: str itself when it is already valid, else a repaired copy
 * in outputbuf of at most outputbuflen bytes with the NUL, cut at a character boundary; null for a null str. */
QRVN_EXPORT char *qrvn_utf8_make_valid(const char *str, char *outputbuf, size_t outputbuflen, int strict_length_check);

#ifdef __cplusplus
}

/* Hook handlers take various arguments; the host calls each through the type of its hook. */
template <class F> inline HookIntFunc hook_function(F *f)
{
	return reinterpret_cast<HookIntFunc>(reinterpret_cast<void (*)(void)>(f));
}
#endif

#endif
