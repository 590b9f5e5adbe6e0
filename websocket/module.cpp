// The module frame: exported header and stamps, entry points, registrations, state release, input dispatch.
#include "websocket/websocket.h"

#include "build_stamp.h"

#include <stdlib.h>
#include <string.h>

// Registers the module's hooks with the host and routes raw input by connection state. Mod_Init
// fills websocket_md, the slot through which the hooks reach a client's WebSocketClientState, so
// it has to run before a packet hook does. Input from a client with no state that does not open an
// upgrade goes back to the host as IRC; otherwise a state is created, and its handshake_done flag
// picks the handshake reader or the frame decoder. websocket_mdata_free ends that state's life.
ModuleHeader Mod_Header = {
    "websocket", "1.1.0", "WebSocket support (RFC6455)", "The Quorvane developers", QUORVANE_MODULE_INTERFACE,
};
const char Mod_Version[] = QUORVANE_BUILD_VERSION;
const unsigned int compiler_version = QUORVANE_COMPILER_VERSION;

ModDataRegistration *websocket_md = nullptr;
int allow_text_protocol = 1;

int Mod_Test(ModuleInfo *modinfo)
{
	HookAddMain(modinfo->handle, HOOKTYPE_CONFIG_TEST, 0, hook_function(websocket_config_test), nullptr, nullptr,
	            nullptr);
	return 0;
}

int Mod_Init(ModuleInfo *modinfo)
{
	Module *handle = modinfo->handle;
	if (handle)
		ModuleSetOptions(handle, MOD_OPT_PERM, 1);

	HookAddMain(handle, HOOKTYPE_CONFIG_RUN_EX, 0, hook_function(websocket_config_run_ex), nullptr, nullptr,
	            nullptr);
	HookAddMain(handle, HOOKTYPE_PACKET, INT32_MAX, hook_function(websocket_packet_out), nullptr, nullptr, nullptr);
	HookAddMain(handle, HOOKTYPE_RAWPACKET_IN, INT32_MIN, hook_function(websocket_packet_in), nullptr, nullptr,
	            nullptr);
	HookAddMain(handle, HOOKTYPE_SECURE_CONNECT, 0, hook_function(websocket_secure_connect), nullptr, nullptr,
	            nullptr);
	HookAddMain(handle, HOOKTYPE_CLOSE_CONNECTION, 0, hook_function(websocket_close_connection), nullptr, nullptr,
	            nullptr);

	// The empty braces zero the fields that are not set below.
	ModDataRegistration mreq{};
	mreq.name = "websocket";
	mreq.type = MODDATATYPE_CLIENT;
	mreq.free = websocket_mdata_free;
	websocket_md = ModDataAdd(handle, mreq);
	return 0;
}

int Mod_Load(ModuleInfo *)
{
	// Text framing would let a non-UTF-8 nick or channel name turn into something else on the way out.
	if (non_utf8_nick_chars_in_use)
		allow_text_protocol = 0;
	else if (iConf.allowed_channelchars == 1)
		allow_text_protocol = 0;
	return 0;
}

int Mod_Unload(ModuleInfo *)
{
	return 0;
}

static void release(char **text)
{
	// free accepts null, so strings that were never set need no test.
	free(*text);
	*text = nullptr;
}

void websocket_mdata_free(void **entry)
{
	WebSocketClientState *ws = static_cast<WebSocketClientState *>(*entry);
	if (!ws)
		return;
	release(&ws->key);
	release(&ws->pending);
	release(&ws->protocol);
	release(&ws->forwarded);
	// The strings go first, since their pointers live inside this block.
	free(ws);
	*entry = nullptr;
}

/* A connection becomes a WebSocket connection only by a "GET " request as its very first data on a
 * WebSocket listener; everything else stays plain IRC. */
static bool starts_websocket(Client *client, const char *buf, int length)
{
	LocalClient *local = client->local;
	if (local->input_counter != 0)
		return false;
	if (!local->listener)
		return false;
	if (local->listener->websocket_type == 0)
		return false;
	// Eight bytes such as "GET / HT" are turned down here and nothing is kept to join them with
	// the next chunk.
	if (length < 9)
		return false;
	return strncmp(buf, "GET ", 4) == 0;
}

int websocket_packet_in(Client *client, const char *buf, int *length)
{
	WebSocketClientState *ws = websocket_client_state(client);
	if (!ws) {
		if (!starts_websocket(client, buf, *length))
			return 1;
		// handshake_done is read below without being set, so this memory has to come back zeroed.
		ws = static_cast<WebSocketClientState *>(safe_alloc(sizeof(WebSocketClientState)));
		client->data_slots[websocket_md->slot] = ws;
		// websocket_packet_out later picks binary or text frames from this copy.
		ws->type = client->local->listener->websocket_type;
	}
	if (!ws->handshake_done)
		return websocket_handle_handshake(client, buf, length);
	return websocket_handle_websocket(client, buf, *length);
}
