// The gateway's record of a relayed client and what its three files (connection, relay, lines) share.
#pragma once

#include "quorvane/server.h"

#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qrvn
{

enum class Stage { Waiting, Confirming, Resolving, Connecting, Handshaking, Relaying };

struct Relay {
	ClientRec *client;
	std::shared_ptr<GatewayRec> gw; /* kept: a rehash does not move a relay */
	Stage stage = Stage::Waiting;
	bool input_open = false; /* the raw input hooks let its input through, or answered its WebSocket handshake */
	bool forwarded = false;  /* a trusted proxy gave the client's address (the module changed it) */
	bool secure = false;
	std::string hostname; /* the reverse name confirmed by a forward lookup, or empty */
	std::vector<size_t> order;
	size_t tried = 0; /* upstreams of order started */
	size_t index = 0; /* the upstream being tried or relayed to */
	std::vector<struct sockaddr_storage> addrs;
	size_t next_addr = 0;
	std::string upstream; /* host:port as configured, for the logs */
	std::string address;  /* the address being tried */
	DnsQuery *query = nullptr;
	int fd = -1;
	SSL *ssl = nullptr;
	bool established = false; /* the TLS handshake is done */
	uint32_t events = 0;
	bool handshake_wants_write = false;
	bool read_wants_write = false;
	bool write_blocked = false;
	bool write_wants_read = false;
	bool reading_paused = false;
	bool waiting_room = false;   /* in holds lines that wait for room in the client's send queue */
	TimerId room_timer = 0;      /* the next pass takes the drained send queue's room */
	std::string upstream_gone;   /* why the upstream closed, while its last lines wait for room */
	bool spoke = false;          /* the client has sent a line: its relay may start */
	bool webirc_dropped = false; /* a WEBIRC line of the client's own was dropped and logged */
	int64_t throttle_until = 0;  /* us: the client's allowance of lines is used up until then */
	TimerId throttle_timer = 0;  /* the held lines go on when the allowance has room again */
	uint64_t stall_output = 0;   /* the client's output count when its send queue was last seen to move */
	time_t stall_since = 0;      /* and when */
	bool welcomed = false;      /* the upstream's 001 named the client: from then on only the upstream renames it */
	bool flush_waiting = false; /* in the list that gateways_flush writes out */
	std::string out;            /* bytes for the upstream; out_start of them already went */
	size_t out_start = 0;
	std::string in;      /* the upstream's bytes not yet sent to the client: an unfinished line, or waiting lines */
	TimerId timeout = 0; /* the connect-timeout of the current upstream */
	bool quit_sent = false;
	bool last_was_error = false; /* the last line from the upstream was its ERROR */
	std::string last_error;
	uint64_t error_at = 0; /* where that ERROR line begins in the client's output (its output_counter's count) */
};

/* The longest nick the gateway takes from a line to name its client in logs and its ERROR line: networks allow
 * longer nicks than this server's own, and a longer one is no nick. */
constexpr size_t TRACKED_NICK_MAX = 64;

/* gateway_lines.cpp: single IRC lines. */
struct LineParts {
	std::string_view prefix;  /* the tags and the source, each with its spaces, as the line has them */
	std::string_view source;  /* without its ':'; empty when the line has none */
	std::string_view command; /* as written, in any case */
	std::string_view params;  /* the text after the command and its spaces */
};
/* The parts of a line; spaces before its tags are skipped, as servers skip them. */
LineParts line_parts(std::string_view line);
/* The parameter n (0 is the first) in params, the trailing one whole without its ':'; empty when there is none. */
std::string_view line_param(std::string_view params, size_t n);
std::string_view command_of(std::string_view line);
bool same_word(std::string_view word, std::string_view name); /* equal in ASCII case */
bool is_command(std::string_view line, std::string_view name);
/* All parameters in params, the trailing one last without its ':'. */
std::vector<std::string_view> line_params(std::string_view params);
/* The nick of a source nick!user@host (or of a bare nick). */
std::string_view source_nick(std::string_view source);
/* Whether a nick from a line may name the client: 1 to TRACKED_NICK_MAX bytes, no space, control, ',' or ':'. */
bool nick_printable(std::string_view nick);

/* What the USER line's template escapes stand for: %i, %n and %h. */
struct TemplateValues {
	std::string address_hex;
	std::string nick;
	std::string host;
};
/* The client's address as bytes in hex: 8 digits for IPv4 (IPv4-mapped included), 32 for IPv6; "" for no address. */
std::string address_hex(const std::string &ip);
/* The username of a template: of the values only letters, digits, '-', '_' and '.', so that it stays one word;
 * the address in hex when nothing is left; at most 64 bytes. */
std::string expand_username(std::string_view tmpl, const TemplateValues &v);
/* The real name of a template: of the values no control characters (no line end); at most 300 bytes, cut on a
 * character. */
std::string expand_realname(std::string_view tmpl, const TemplateValues &v);
/* The client's USER line with the gateway's templates in place of its username and real name; the line itself when
 * the gateway has no template or the line has fewer than four parameters. */
std::string user_line(std::string_view line, const GatewaySettings &gw, const TemplateValues &v);

/* gateway_connect.cpp: the upstream connection. */
void update_events(Relay *r); /* the socket's readiness events as its stage and its relay's state want them */
void close_attempt(Relay *r); /* ends the current attempt: its lookup, socket and TLS session */

/* gateway_relay.cpp: the relay of lines. */
void relay_event(Relay *r, uint32_t events); /* a readiness event of a relaying upstream */
void upstream_write(Relay *r);               /* writes what waits for the upstream; may end the client */

} // namespace qrvn
