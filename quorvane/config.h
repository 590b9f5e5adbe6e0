// The server's configuration: the file parser into ConfigNode trees, and the settings read by one directive table.
#ifndef QUORVANE_CONFIG_H
#define QUORVANE_CONFIG_H

#include "host/quorvane.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qrvn
{

/* The longest host name that IRC allows a server: me::name, and the room replies keep for it. */
constexpr size_t SERVERLEN = 63;

/* Parses `name [value] { items };` blocks and `name [value];` items, values bare or in double quotes,
 * comments #, // and slash-star. Each error is reported through config_error as "FILE:LINE: message".
 * Returns the tree (nodes and strings from the heap, released by config_free), or null on any error. */
ConfigFile *config_parse_text(const char *filename, std::string_view text);
ConfigFile *config_parse_file(const char *path); /* "FILE: cannot open: REASON" when unreadable */
void config_free(ConfigFile *cf);

struct ClassSettings {
	std::string name;
	unsigned int sendq = 3000000; /* bytes */
	unsigned int recvq = 8000;    /* bytes */
	int pingfreq = 90;            /* seconds */
	bool flood_control = true;    /* fake lag and the receive queue limit; off for a benchmark class */
	int maxperip = 0;             /* clients from one address (an IPv6 /64); 0: any number */
	int maxclients = 0;           /* clients in the class; 0: any number */
	std::string password = {};    /* a hash its clients' PASS must match; empty: none asked */
	friend bool operator==(const ClassSettings &, const ClassSettings &) = default;
};

struct ListenSettings {
	std::string ip = "*";
	int port = 0;
	std::string class_name = "clients";
	bool tls = false;
	std::string certificate;
	std::string key;
	/* Items this table does not know, for the modules' configuration hooks (type 11): the items of
	 * listen::options, and any unknown block written directly inside listen. They point into the tree. */
	std::vector<ConfigNode *> module_items;
	std::string gateway; /* the gateway block its clients are relayed through; empty: served here */
	/* The load balancers (addresses or CIDR blocks) whose connections begin with a PROXY protocol header. */
	std::vector<std::string> proxy_from;
	int proxy_line = 0;   /* where its proxy-protocol block stands, for messages; 0: it has none */
	std::string password; /* a hash its clients' PASS must match, before its class's; empty: the class's */
	std::string file;     /* where the listen block stands, for messages */
	int line = 0;
	friend bool operator==(const ListenSettings &, const ListenSettings &) = default;
};

/* An IRC server a gateway relays its clients to. */
struct UpstreamSettings {
	std::string host; /* a name looked up when a client is relayed, or an address */
	int port = 0;
	bool tls = false;
	std::string password; /* sent as PASS before anything else; empty: none */
	std::string bind;     /* the local address of the connection to it; empty: the system's choice */
	std::string file;     /* where the upstream block stands, for messages */
	int line = 0;
	friend bool operator==(const UpstreamSettings &, const UpstreamSettings &) = default;
};

/* Which upstream a new relay tries first. */
enum Balance { BALANCE_FIRST = 0, BALANCE_ROUND_ROBIN = 1 };

/* gateway NAME { ... }: how the clients of the listeners naming it reach an existing IRC network. */
struct GatewaySettings {
	std::string name;
	std::vector<UpstreamSettings> upstreams; /* tried in this order */
	std::string webirc_password;             /* empty: no WEBIRC line is sent */
	std::string webirc_gateway = "quorvane";
	int connect_timeout = 10; /* seconds for the lookup, connect and TLS handshake of one upstream */
	int balance = BALANCE_FIRST;
	bool verify_certificate = true;
	std::string username; /* the template of the USER line's username; empty: the client's own */
	std::string realname; /* the template of its real name; empty: the client's own */
	int throttle = 0;     /* lines a second a client may send to its upstream; 0: no limit */
	std::string file;
	int line = 0;
	friend bool operator==(const GatewaySettings &, const GatewaySettings &) = default;
};

/* An operator block: oper NAME { password "HASH"; mask "user@host"; allow { kill; rehash; die; } } */
struct OperSettings {
	std::string name;
	std::string password;           /* a hash printed by quorvane --mkpasswd */
	std::vector<std::string> masks; /* user@host with * and ?, of which one must match; none: any host */
	bool can_kill = false;
	bool can_rehash = false;
	bool can_die = false;
	std::string file; /* where the block stands, for messages */
	int line = 0;
	friend bool operator==(const OperSettings &, const OperSettings &) = default;
};

struct ServerSettings {
	std::string me_name = "irc.example.test";
	std::string me_info = "Quorvane IRC server";
	std::vector<ClassSettings> classes; /* a class "clients" with the defaults is always there */
	std::vector<ListenSettings> listens;
	std::vector<GatewaySettings> gateways;
	std::vector<std::string> modules;       /* loadmodule, in order */
	std::vector<std::string> nickchar_sets; /* set::allowed-nickchars, e.g. {"utf8", "latin1"} */
	int non_utf8_nick_chars_in_use = 0;     /* a set other than utf8/ascii is listed */
	int allowed_channelchars = 0;           /* 0 utf8, 1 any, 2 ascii */
	bool dns_lookups = true;
	int registration_timeout = 60; /* seconds a connection may take to register */
	std::string webredir_url;
	bool web_client = false;                        /* webredir serves the web client page */
	std::string log_file;                           /* empty: the log goes to stderr only */
	int log_level = ULOG_INFO;                      /* lines below it are left out */
	std::string motd_file;                          /* empty: no MOTD (422) */
	int maxchannels = 20;                           /* channels one user may be in at once */
	std::vector<std::string> disabled_capabilities; /* capabilities not offered, by name */
	int output_hold = 0; /* microseconds a busy loop may hold a client's output before writing it */
	std::vector<OperSettings> opers;
	friend bool operator==(const ServerSettings &, const ServerSettings &) = default;
};

/* Reads the tree into settings, which start again from the defaults, through the directive table (name, kind,
 * bounds, default, where stored). Each error is reported through config_error with its file and line; the
 * result is their number. */
int config_read_settings(ConfigFile *cf, ServerSettings &out);

/* One directive of the table as the configuration reference shows it: its path, the kind of value, what the value
 * may be (see kind_text in config_values.h) and the default as a file writes it ("" when it has none). */
struct DirectiveReference {
	std::string path;
	std::string kind;
	std::string range;
	std::string fallback;
	bool repeatable;
};
std::vector<DirectiveReference> config_reference(); /* in the table's order */
std::vector<std::string> config_block_paths();      /* every block the table knows */

/* The counts of config_error and config_warn messages since the last reset; the host's config_error,
 * config_error_empty and config_warn print "[error] TEXT" / "[warning] TEXT" on stderr and count. */
int config_error_count();
int config_warning_count();
void config_reset_counts();

/* Receives each message line ("[error] TEXT") instead of stderr, as a test does to look at them;
 * an empty function restores stderr. */
using ConfigMessageSink = std::function<void(const std::string &line)>;
void config_set_message_sink(ConfigMessageSink sink);
/* While into is set, every message line ("[error] TEXT") is also added to it, wherever it goes; null stops. */
void config_collect_messages(std::vector<std::string> *into);
/* Where the messages go without a sink: to log (error: an error, else a warning), as a running server makes them
 * log lines; with null (as for -t) "[error] TEXT" on stderr. */
using ConfigLogFunc = void (*)(bool error, const std::string &text);
void config_messages_to_log(ConfigLogFunc log);

} // namespace qrvn

#endif
