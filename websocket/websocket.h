/* The websocket module: per-connection state, framing types and the functions its subsystems call across.
 *
 * Results, throughout the module: a byte count or 1 for success; 0 when nothing was done or more data is
 * needed; -1 for failure or a killed client. Two functions are fixed by their contract to 1 and 0 and return
 * 0 for a killed client: websocket_handshake_valid and websocket_handle_forwarded. After a kill (dead_socket)
 * nothing touches the client again. */
#ifndef WEBSOCKET_WEBSOCKET_H
#define WEBSOCKET_WEBSOCKET_H

#include "host/quorvane.h"

#include <stdint.h>

#define WSAPI extern "C" QRVN_EXPORT

#define WEBSOCKET_TYPE_BINARY 1
#define WEBSOCKET_TYPE_TEXT 2

/* Frame opcodes (RFC 6455 5.2). */
enum WebSocketOpcode {
	WEBSOCKET_OPCODE_CONTINUATION = 0,
	WEBSOCKET_OPCODE_TEXT = 1,
	WEBSOCKET_OPCODE_BINARY = 2,
	WEBSOCKET_OPCODE_CLOSE = 8,
	WEBSOCKET_OPCODE_PING = 9,
	WEBSOCKET_OPCODE_PONG = 10,
};
/* The length forms of a frame header (RFC 6455 5.2). */
constexpr int WEBSOCKET_MAX_SHORT_LENGTH = 125; /* the most the 7-bit length holds */
constexpr int WEBSOCKET_LENGTH_16BIT = 126;     /* the 7-bit length that says a 16-bit one follows */
constexpr size_t WEBSOCKET_MAX_HEADER = 4;      /* the longest header of a server frame: the 16-bit form */

/* The state of one connection that has begun an opening handshake; owned by the "websocket" data slot. */
typedef struct WebSocketClientState {
	uint8_t handshake_done; /* the 101 response has been queued; never reset */
	char *key;              /* Sec-WebSocket-Key, or null */
	char *pending;          /* carried bytes: an incomplete header line, later an incomplete frame */
	int32_t pending_len;    /* bytes in pending after the handshake */
	int32_t type;           /* WEBSOCKET_TYPE_BINARY or WEBSOCKET_TYPE_TEXT */
	char *protocol;         /* the offered Sec-WebSocket-Protocol, then the chosen token, or null */
	char *forwarded;        /* the raw Forwarded header, or null */
	int32_t secure;         /* the trusted proxy reported https */
	uint16_t close_code;    /* the closing frame's status, chosen as the module ended the connection, or 0 */
	uint8_t close_echo;     /* the closing frame answers the client's: the status alone, none for 1005 */
	uint8_t close_sent;     /* the closing frame is queued: nothing more goes to the client */
	uint8_t message_opcode; /* text or binary while a fragmented message awaits its final frame, else 0 */
	uint8_t line_open;      /* bytes of that message reached the host after its last LF */
} WebSocketClientState;

/* The parse result of a Forwarded header. */
typedef struct ForwardedInfo {
	int32_t secure; /* the last proto pair said https */
	char ip[49];    /* the value of the last for pair, or empty */
} ForwardedInfo;

extern "C" QRVN_EXPORT ModuleHeader Mod_Header;
extern "C" QRVN_EXPORT const char Mod_Version[];            /* the host build the module is compiled for */
extern "C" QRVN_EXPORT const unsigned int compiler_version; /* major << 16 + minor << 8 + patch */
extern "C" QRVN_EXPORT ModDataRegistration *websocket_md;   /* the "websocket" data slot */
extern "C" int allow_text_protocol;                         /* 0: the text subprotocol is never chosen */
/* One-shot flags of the configuration handlers: their advice has been shown since the module was loaded. */
extern "C" uint8_t nickchars_error_shown, channelchars_warning_shown;

/* The client's state, or null when it has none. */
inline WebSocketClientState *websocket_client_state(Client *client)
{
	return static_cast<WebSocketClientState *>(client->data_slots[websocket_md->slot]);
}

/* Module frame. */
WSAPI int Mod_Test(ModuleInfo *modinfo);   /* registers the configuration test handler; 0 */
WSAPI int Mod_Init(ModuleInfo *modinfo);   /* registers the other handlers and the data slot; 0 */
WSAPI int Mod_Load(ModuleInfo *modinfo);   /* clears allow_text_protocol for non-UTF-8 settings; 0 */
WSAPI int Mod_Unload(ModuleInfo *modinfo); /* 0 */
/* Release callback of the data slot: frees the state and its strings, leaves the entry null. */
WSAPI void websocket_mdata_free(void **entry);
/* Raw input hook: 1 leaves the chunk to the host as IRC; 0 consumed; -1 client killed. */
WSAPI int websocket_packet_in(Client *client, const char *buf, int *length);

/* Listener configuration (type 11 items of listen::options). */
/* 0 not ours; 1 no errors (0 stored in *errors); -1 errors (their count stored in *errors). */
WSAPI int websocket_config_test(ConfigFile *cf, ConfigNode *ce, int type, int *errors);
/* 0 not ours; 1 applied to the Listener that ptr points to. */
WSAPI int websocket_config_run_ex(ConfigFile *cf, ConfigNode *ce, int type, void *ptr);

/* Opening handshake. */
/* Splits request text into pairs, one per call; text null goes on with the text given before.
 * 1 a pair in name/value; 0 none (name and value null), *end_of_request 1 at the blank line, and
 * *leftover set to the start of an incomplete last line when there is one. */
WSAPI int websocket_handshake_helper(const char *text, size_t length, char **name, char **value, char **leftover,
                                     int *end_of_request);
/* Reads one chunk of the upgrade request; 0 consumed; -1 client killed. */
WSAPI int websocket_handle_handshake(Client *client, const char *data, int *length);
/* 1 the request is accepted (subprotocol chosen, Forwarded applied); 0 the client was killed. */
WSAPI int websocket_handshake_valid(Client *client);
/* Sets handshake_done and queues the 101 response; always 0 (the write it starts may end the client). */
WSAPI int websocket_handshake_send_response(Client *client);
/* Applies the Forwarded header of a client whose forwarded is set; 1 applied; 0 client killed. */
WSAPI int websocket_handle_forwarded(Client *client);
/* The module-wide parse result of a Forwarded header text. */
WSAPI ForwardedInfo *websocket_parse_forwarded_header(const char *header);
/* 1 when both texts name the same address of the family of the first; else 0. */
WSAPI int websocket_ip_compare(const char *ip1, const char *ip2);
/* Secure-connect hook: removes the secure mode of a proxied client whose proxy did not report https; 0. */
WSAPI int websocket_secure_connect(Client *client);

/* Framing. */
/* The header size of a server frame for a payload of n bytes: 2, or 4 from 126 bytes on. Module-internal. */
size_t websocket_header_size(size_t n);
/* Writes the header of a server frame (FIN set, no mask) for a payload of n bytes, below 65536; its size.
 * Module-internal. */
size_t websocket_put_header(unsigned char *out, int opcode, size_t n);
/* Builds one unmasked frame around a payload of at most 8184 bytes in a module-wide buffer.
 * 0 and *data, *length redirected to the frame; -1 too long, both unchanged. */
WSAPI int websocket_create_packet_simple(int opcode, const char **data, int *length);
/* Queues a pong with the payload; 0 queued and sent as far as the connection takes it; -1 not queued (maybe
 * killed for "Max SendQ exceeded"), or queued and the client ended by the failed write. */
WSAPI int websocket_send_pong(Client *client, const char *data, int length);
/* Decodes the frame at bytes of a client with a state: a data frame's payload goes to the host, and the LF that
 * ends a message's line when it lacks one after its final frame. Its size when handled; 0 incomplete; -1 client
 * killed. */
WSAPI int websocket_handle_packet(Client *client, const char *bytes, int length);
/* 0 answered; -1 client killed. */
WSAPI int websocket_handle_packet_ping(Client *client, const char *payload, int length);
/* 0; a pong has no effect. */
WSAPI int websocket_handle_packet_pong(Client *client, const char *payload, int length);
/* Copies n masked bytes from src to dst, byte i XORed with key[i % 4] (RFC 6455 5.3); module-internal. */
void websocket_unmask(char *dst, const char *src, size_t n, const unsigned char key[4]);
/* Redirects a payload that does not end in LF to a module-wide copy with the LF added. */
WSAPI void add_lf_if_needed(char **data, int *length);
/* Reassembles frames from one chunk after the handshake, a frame of up to WEBSOCKET_RUN_MAX bytes however the
 * chunks cut it; 0 all decoded or kept; -1 client killed (also for a larger frame). */
WSAPI int websocket_handle_websocket(Client *client, const char *bytes, int length);
/* Close hook: after the ERROR line, queues the closing frame of a connection whose handshake was answered:
 * the module's own status when it ended the connection, else 1000 for a normal end and 1008 for a policy
 * end, with the reason cut to fit; nothing when the peer is gone. Module-internal; always 0. */
int websocket_close_connection(Client *client, const char *reason, int kind);
/* Raw output hook: replaces a chunk for a WebSocket client by one frame per line; always 0. */
WSAPI int websocket_packet_out(Client *from, Client *to, Client *intended_to, char **msg, int *length);
/* Frames each line of the data in a module-wide buffer; 0 and *data, *length redirected; -1 empty or too big. */
WSAPI int websocket_create_packet(int opcode, char **data, int *length);

#endif
