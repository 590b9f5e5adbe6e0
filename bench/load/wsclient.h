// The load generator's client side of RFC 6455: the opening handshake and masked framing.
#ifndef BENCH_LOAD_WSCLIENT_H
#define BENCH_LOAD_WSCLIENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace load
{

constexpr int OP_TEXT = 1;
constexpr int OP_BINARY = 2;
constexpr int OP_CLOSE = 8;
constexpr int OP_PING = 9;
constexpr int OP_PONG = 10;

/* The Sec-WebSocket-Accept value that a server must answer for `key` (RFC 6455 section 4.2.2). */
std::string ws_accept_for(std::string_view key);

/* The upgrade request; `protocol` empty offers no subprotocol, `origin` empty sends no Origin header. */
std::string ws_request(std::string_view host, std::string_view path, std::string_view key, std::string_view protocol,
                       std::string_view origin);

/* Checks a response head (status line to the blank line, inclusive): the 101, the upgrade headers, the
 * accept value of `key`, and the subprotocol, which must be `protocol` when one was offered and `required`
 * is set, and otherwise absent or the one offered. Empty when good, else what is wrong. */
std::string ws_check_response(std::string_view head, std::string_view key, std::string_view protocol, bool required);

/* Appends one client frame (FIN set, masked with `mask`, RFC 6455 section 5.3). */
void ws_append_frame(std::string &out, int opcode, std::string_view payload, uint32_t mask);

struct WsFrame {
	int opcode = 0;
	bool fin = false;
	std::string_view payload; /* points into the input: server frames are not masked */
	size_t size = 0;          /* bytes the whole frame took */
};

/* Decodes one server frame at the start of `in`: 1 decoded, 0 more bytes needed, -1 malformed (a masked
 * server frame, a reserved bit, a length not in its shortest form). `why` names the fault. */
int ws_parse_frame(std::string_view in, WsFrame &frame, std::string &why);

} // namespace load

#endif
