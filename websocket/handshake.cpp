// The opening handshake: request tokenizer, assembly, validation, subprotocols, Forwarded, 101 response.
#include "websocket/websocket.h"

int websocket_handshake_helper(const char *, size_t, char **name, char **value, char **, int *end_of_request)
{
	*name = nullptr;
	*value = nullptr;
	*end_of_request = 0;
	return 0;
}

int websocket_handle_handshake(Client *, const char *, int *)
{
	return 0;
}

int websocket_handshake_valid(Client *)
{
	return 1;
}

int websocket_handshake_send_response(Client *)
{
	return 0;
}

int websocket_handle_forwarded(Client *)
{
	return 1;
}

ForwardedInfo *websocket_parse_forwarded_header(const char *)
{
	static ForwardedInfo forwarded;
	return &forwarded;
}

int websocket_ip_compare(const char *, const char *)
{
	return 0;
}

int websocket_secure_connect(Client *)
{
	return 0;
}
