// Framing: control frames and pong, the frame decoder, inbound reassembly, outbound line framing.
#include "websocket/websocket.h"

int websocket_create_packet_simple(int, const char **, int *)
{
	return -1;
}

int websocket_send_pong(Client *, const char *, int)
{
	return -1;
}

int websocket_handle_packet(Client *, const char *, int)
{
	return 0;
}

int websocket_handle_packet_ping(Client *, const char *, int)
{
	return 0;
}

int websocket_handle_packet_pong(Client *, const char *, int)
{
	return 0;
}

void add_lf_if_needed(char **, int *)
{
}

int websocket_handle_websocket(Client *, const char *, int)
{
	return 0;
}

int websocket_packet_out(Client *, Client *, Client *, char **, int *)
{
	return 0;
}

int websocket_create_packet(int, char **, int *)
{
	return -1;
}
