// The opening handshake: request tokenizer, assembly, validation, subprotocols, Forwarded, 101 response.
#include "websocket/websocket.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

// Holds one read's worth of request text for the tokenizer: the assembly below hands over at most 2047
// bytes, so this never cuts real input, and a direct caller cannot make a walk leave the buffer.
constexpr size_t REQUEST_COPY_SIZE = 4096;
// A header line may span reads, but a line of more than WEBSOCKET_LINE_MAX bytes is refused; browsers stay far
// below. The host pieces reads by the same limit.
constexpr int ASSEMBLY_BUFFER_SIZE = WEBSOCKET_LINE_MAX + 1;
// Key plus GUID, and later the whole 101 response, which is at most 171 bytes with our subprotocols.
constexpr size_t RESPONSE_BUFFER_SIZE = 512;
// A SHA-1 digest is 160 bits.
constexpr size_t SHA1_DIGEST_SIZE = 20;
// Base64 of the 20-byte digest is 28 characters and a NUL.
constexpr size_t ACCEPT_TEXT_SIZE = 64;
// Forwarded parameter names of interest are "for" and "proto"; longer names only need to stay unequal.
constexpr size_t FORWARDED_NAME_SIZE = 21;
// The longest IPv6 text (45 bytes) still fits with brackets, so no real address is cut.
constexpr size_t FORWARDED_VALUE_SIZE = 49;
// The same size as a client's address_text.
constexpr size_t PREVIOUS_ADDRESS_SIZE = 64;

// RFC 6455 section 1.3.
constexpr const char *WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr const char *BINARY_SUBPROTOCOL = "binary.ircv3.net";
constexpr const char *TEXT_SUBPROTOCOL = "text.ircv3.net";

// The request headers the handshake keeps, and their lengths.
constexpr char KEY_HEADER[] = "Sec-WebSocket-Key";
constexpr char PROTOCOL_HEADER[] = "Sec-WebSocket-Protocol";
constexpr char FORWARDED_HEADER[] = "Forwarded";
constexpr size_t KEY_HEADER_LENGTH = sizeof KEY_HEADER - 1;
constexpr size_t PROTOCOL_HEADER_LENGTH = sizeof PROTOCOL_HEADER - 1;
constexpr size_t FORWARDED_HEADER_LENGTH = sizeof FORWARDED_HEADER - 1;

char request_copy[REQUEST_COPY_SIZE];
char *resume_position;

ForwardedInfo forwarded_info;

int no_pair(char **name, char **value)
{
	*name = nullptr;
	*value = nullptr;
	return 0;
}

// Ends the line at from with NUL in place of its LF and of every CR before it, and of every space too
// when spaces_end_it; the start of the next line, or null when the text ends before an LF.
char *cut_line(char *from, bool spaces_end_it)
{
	for (char *q = from; *q; q++) {
		if (*q == '\n') {
			*q = '\0';
			return q + 1;
		}
		if (*q == '\r' || (spaces_end_it && *q == ' '))
			*q = '\0';
	}
	return nullptr;
}

// Appends the text to the response buffer as far as it fits with a NUL after it.
void append(char (&buffer)[RESPONSE_BUFFER_SIZE], size_t &used, const char *text)
{
	const size_t n = strnlen(text, sizeof buffer - 1 - used);
	memcpy(buffer + used, text, n);
	used += n;
	buffer[used] = '\0';
}

void replace_text(char **field, const char *value)
{
	free(*field);
	*field = our_strdup(value);
}

} // namespace

int websocket_handshake_helper(const char *text, size_t length, char **name, char **value, char **leftover,
                               int *end_of_request)
{
	if (text) {
		if (length > REQUEST_COPY_SIZE - 1)
			length = REQUEST_COPY_SIZE - 1;
		memcpy(request_copy, text, length);
		request_copy[length] = '\0';
		resume_position = request_copy;
	}
	*end_of_request = 0;
	if (!resume_position)
		return no_pair(name, value);

	char *p = resume_position;
	if (p[0] == '\n' || (p[0] == '\r' && p[1] == '\n')) {
		*end_of_request = 1;
		return no_pair(name, value);
	}

	if (strncmp(p, "GET ", 4) == 0) {
		// Without its LF the request line is still the request line; the next call then has nothing.
		resume_position = cut_line(p + 4, true);
		*name = const_cast<char *>("GET");
		*value = p + 4;
		return 1;
	}

	char *lf = strchr(p, '\n');
	if (!lf) {
		*leftover = p;
		return no_pair(name, value);
	}

	// A CR or the LF before any colon makes the line no header: it ends there, and so does the request.
	const size_t line_length = static_cast<size_t>(lf - p);
	char *colon = static_cast<char *>(memchr(p, ':', line_length));
	char *cr = static_cast<char *>(memchr(p, '\r', colon ? static_cast<size_t>(colon - p) : line_length));
	if (cr || !colon) {
		*(cr ? cr : lf) = '\0';
		return no_pair(name, value);
	}
	*colon = '\0';
	if (colon[1] != ' ')
		return no_pair(name, value);

	// The value ends at its first CR: what follows up to the LF is never read.
	char *value_start = colon + 2;
	if (char *value_cr = static_cast<char *>(memchr(value_start, '\r', static_cast<size_t>(lf - value_start))))
		*value_cr = '\0';
	*lf = '\0';
	resume_position = lf + 1;
	*name = p;
	*value = value_start;
	return 1;
}

int websocket_handle_handshake(Client *client, const char *data, int *length)
{
	WebSocketClientState *ws = websocket_client_state(client);
	char buffer[ASSEMBLY_BUFFER_SIZE];
	char *leftover = nullptr;

	buffer[0] = '\0';
	int carried = 0;
	if (ws->pending) {
		strlcpy(buffer, ws->pending, sizeof buffer);
		carried = static_cast<int>(strlen(buffer));
	}
	int room = ASSEMBLY_BUFFER_SIZE - 1 - carried;
	int count = *length < room ? *length : room;
	if (count <= 0) {
		dead_socket(client, "Oversized line");
		return -1;
	}
	// With nothing carried the tokenizer copies the chunk itself; it reads only up to the first NUL, as far
	// as the joined text would reach.
	const char *text = data;
	size_t text_length = static_cast<size_t>(count);
	if (carried > 0) {
		memcpy(buffer + carried, data, static_cast<size_t>(count));
		buffer[carried + count] = '\0';
		text = buffer;
		text_length = strlen(buffer);
	}

	free(ws->pending);
	ws->pending = nullptr;

	char *name;
	char *value;
	int end_of_request;
	for (int more = websocket_handshake_helper(text, text_length, &name, &value, &leftover, &end_of_request); more;
	     more = websocket_handshake_helper(nullptr, 0, &name, &value, &leftover, &end_of_request)) {
		// Most headers of a browser are none of the three: their length tells so before any compare.
		const size_t name_length = strlen(name);
		if (name_length != KEY_HEADER_LENGTH && name_length != PROTOCOL_HEADER_LENGTH &&
		    name_length != FORWARDED_HEADER_LENGTH)
			continue;
		if (strcasecmp(name, KEY_HEADER) == 0) {
			// A key is Base64 (RFC 6455 section 4.1), so a colon means the request is not a browser's.
			if (strchr(value, ':')) {
				dead_socket(client, "Invalid characters in Sec-WebSocket-Key");
				return -1;
			}
			replace_text(&ws->key, value);
		} else if (strcasecmp(name, PROTOCOL_HEADER) == 0) {
			replace_text(&ws->protocol, value);
		} else if (strcasecmp(name, FORWARDED_HEADER) == 0) {
			replace_text(&ws->forwarded, value);
		}
	}

	if (end_of_request) {
		if (!websocket_handshake_valid(client))
			return -1;
		if (client->flags & CLIENT_FLAG_DEAD)
			return -1;
		websocket_handshake_send_response(client);
		// Sending the response may fail and end the client.
		return (client->flags & CLIENT_FLAG_DEAD) ? -1 : 0;
	}
	if (leftover)
		ws->pending = our_strdup(leftover);
	return 0;
}

static void negotiate_subprotocol(WebSocketClientState *ws)
{
	const char *chosen = nullptr;
	char *save = nullptr;
	for (char *token = strtoken(&save, ws->protocol, ","); token; token = strtoken(&save, nullptr, ",")) {
		skip_whitespace(&token);
		if (strcmp(token, BINARY_SUBPROTOCOL) == 0) {
			chosen = BINARY_SUBPROTOCOL;
			ws->type = WEBSOCKET_TYPE_BINARY;
			break;
		}
		if (strcmp(token, TEXT_SUBPROTOCOL) == 0 && allow_text_protocol) {
			chosen = TEXT_SUBPROTOCOL;
			ws->type = WEBSOCKET_TYPE_TEXT;
			break;
		}
	}
	// The tokens were cut out of the offered text in place, so the copy is made from the constant.
	free(ws->protocol);
	ws->protocol = chosen ? our_strdup(chosen) : nullptr;
}

int websocket_handshake_valid(Client *client)
{
	WebSocketClientState *ws = websocket_client_state(client);
	if (!ws->key) {
		// A plain HTTP GET on this port: let the redirect module answer it before the connection ends.
		if (is_module_loaded("webredir")) {
			const char *parv[2] = {nullptr, nullptr};
			do_cmd(client, nullptr, "GET", 1, parv);
		}
		dead_socket(client, "Invalid WebSocket request");
		return 0;
	}
	if (ws->protocol)
		negotiate_subprotocol(ws);
	if (ws->forwarded)
		return websocket_handle_forwarded(client);
	return 1;
}

int websocket_handshake_send_response(Client *client)
{
	WebSocketClientState *ws = websocket_client_state(client);
	char text[RESPONSE_BUFFER_SIZE];
	unsigned char digest[SHA1_DIGEST_SIZE];
	char accept[ACCEPT_TEXT_SIZE];

	// Set before anything is queued: from here on every line the host sends is framed.
	ws->handshake_done = 1;

	// The key and the GUID, cut to the buffer as a longer key always was.
	size_t used = 0;
	append(text, used, ws->key);
	append(text, used, WEBSOCKET_GUID);
	sha1hash_binary(digest, text, used);
	b64_encode(digest, sizeof digest, accept, sizeof accept);

	used = 0;
	append(text, used,
	       "HTTP/1.1 101 Switching Protocols\r\n"
	       "Upgrade: websocket\r\n"
	       "Connection: Upgrade\r\n"
	       "Sec-WebSocket-Accept: ");
	append(text, used, accept);
	append(text, used, "\r\n");
	if (ws->protocol) {
		append(text, used, "Sec-WebSocket-Protocol: ");
		append(text, used, ws->protocol);
		append(text, used, "\r\n");
	}
	append(text, used, "\r\n");

	// Straight onto the send queue: the raw output hook would otherwise frame the HTTP response.
	dbuf_put(&client->local->send_queue, text, used);
	send_queued(client);
	return 0;
}

static void log_forwarded_problem(Client *client, const char *event, const char *message)
{
	do_quorvane_log(ULOG_INFO, "websocket", event, client, message, log_data_string("ip", client->ip),
	                static_cast<LogData *>(nullptr));
}

static void run_ip_change_hooks(Client *client, const char *previous)
{
	using IpChangeHandler = int (*)(Client *, const char *);
	for (Hook *hook = Hooks[HOOKTYPE_IP_CHANGE]; hook && !(client->flags & CLIENT_FLAG_DEAD); hook = hook->next)
		reinterpret_cast<IpChangeHandler>(reinterpret_cast<void (*)(void)>(hook->intfunc))(client, previous);
}

static void restart_reverse_lookup(Client *client)
{
	LocalClient *local = client->local;
	if (local->host_lookup) {
		quorvane_free_hostent(local->host_lookup);
		local->host_lookup = nullptr;
	}
	if (iConf.dns_lookups_disabled)
		return;
	quorvanedns_delreq_bycptr(client);
	client->flags &= ~CLIENT_FLAG_DNS_PENDING;
	struct hostent *answer = quorvanedns_doclient(client);
	// The resolver may already have stored its answer during the call.
	if (local->host_lookup)
		return;
	if (answer)
		local->host_lookup = answer;
	else
		client->flags |= CLIENT_FLAG_DNS_PENDING;
}

int websocket_handle_forwarded(Client *client)
{
	WebSocketClientState *ws = websocket_client_state(client);
	const char *proxy = client->local->listener->websocket_forward;
	// The proxy is known by the address it connects from, whatever a load balancer's header named.
	if (!proxy || !*proxy || !websocket_ip_compare(proxy, client->local->peer_address)) {
		log_forwarded_problem(client, "UNAUTHORIZED_FORWARDED_HEADER",
		                      "Received unauthorized Forwarded header from $ip");
		dead_socket(client, "Forwarded: no access");
		return 0;
	}

	ForwardedInfo *info = websocket_parse_forwarded_header(ws->forwarded);
	if (!is_valid_ip(info->ip)) {
		log_forwarded_problem(client, "INVALID_FORWARDED_IP",
		                      "Received invalid IP in Forwarded header from $ip");
		dead_socket(client, "Forwarded: invalid IP");
		return 0;
	}

	ws->secure = info->secure;
	char previous[PREVIOUS_ADDRESS_SIZE];
	strlcpy(previous, client->ip, sizeof previous);
	free(client->ip);
	client->ip = our_strdup(info->ip);
	strlcpy(client->local->address_text, info->ip, sizeof client->local->address_text);
	restart_reverse_lookup(client);
	// An answer at hand at once is applied during the lookup call, and that may end the client.
	if (client->flags & CLIENT_FLAG_DEAD)
		return 0;
	run_ip_change_hooks(client, previous);
	return (client->flags & CLIENT_FLAG_DEAD) ? 0 : 1;
}

static void append_bounded(char *buffer, size_t *used, size_t size, char c)
{
	if (*used < size - 1)
		buffer[(*used)++] = c;
}

static void apply_forwarded_pair(char *name, size_t name_len, char *value, size_t value_len)
{
	name[name_len] = '\0';
	value[value_len] = '\0';
	if (strcasecmp(name, "for") == 0) {
		strlcpy(forwarded_info.ip, value, sizeof forwarded_info.ip);
		return;
	}
	if (strcasecmp(name, "proto") != 0)
		return;
	if (strcasecmp(value, "https") == 0)
		forwarded_info.secure = 1;
	else if (strcasecmp(value, "http") == 0)
		forwarded_info.secure = 0;
}

ForwardedInfo *websocket_parse_forwarded_header(const char *header)
{
	memset(&forwarded_info, 0, sizeof forwarded_info);
	char name[FORWARDED_NAME_SIZE];
	char value[FORWARDED_VALUE_SIZE];
	size_t name_len = 0;
	size_t value_len = 0;
	enum { READING_NAME, READING_VALUE, IN_QUOTES } state = READING_NAME;

	for (const char *p = header; *p; p++) {
		char c = *p;
		bool separator = c == ' ' || c == ',' || c == ';';
		switch (state) {
		case READING_NAME:
			if (separator)
				name_len = 0;
			else if (c == '=')
				state = READING_VALUE;
			else
				append_bounded(name, &name_len, sizeof name, c);
			break;
		case READING_VALUE:
			if (separator) {
				apply_forwarded_pair(name, name_len, value, value_len);
				name_len = 0;
				value_len = 0;
				state = READING_NAME;
			} else if (c == '"') {
				state = IN_QUOTES;
			} else {
				append_bounded(value, &value_len, sizeof value, c);
			}
			break;
		case IN_QUOTES:
			if (c == '"')
				state = READING_VALUE;
			else
				append_bounded(value, &value_len, sizeof value, c);
			break;
		}
	}
	if (state == READING_VALUE)
		apply_forwarded_pair(name, name_len, value, value_len);
	return &forwarded_info;
}

int websocket_ip_compare(const char *ip1, const char *ip2)
{
	unsigned char a[16];
	unsigned char b[16];
	if (inet_pton(AF_INET, ip1, a) == 1)
		return inet_pton(AF_INET, ip2, b) == 1 && memcmp(a, b, 4) == 0;
	if (inet_pton(AF_INET6, ip1, a) == 1 && inet_pton(AF_INET6, ip2, b) == 1)
		return memcmp(a, b, 16) == 0;
	return 0;
}

int websocket_secure_connect(Client *client)
{
	if (!(client->user_modes & UMODE_SECURE))
		return 0;
	WebSocketClientState *ws = websocket_client_state(client);
	if (!ws || !ws->forwarded || ws->secure)
		return 0;
	// The host saw TLS only between the proxy and us; the proxy did not vouch for the client's side.
	client->user_modes &= ~UMODE_SECURE;
	return 0;
}
