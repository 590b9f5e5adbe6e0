// Set-up helpers of the module tests.
#include "tests/unit/runner.h"

#include <stdio.h>

void load_module()
{
	// Mod_Test, Mod_Init and Mod_Load all get the same ModuleInfo, so the three steps see one
	// handle.
	fakehost::reset();
	allow_text_protocol = 1;
	nickchars_error_shown = 0;
	channelchars_warning_shown = 0;
	ModuleInfo modinfo{sizeof(ModuleInfo), 1, reinterpret_cast<Module *>(0x1)};
	Mod_Test(&modinfo);
	Mod_Init(&modinfo);
	Mod_Load(&modinfo);
	// Drops the calls recorded while loading, so a test sees just those it causes itself.
	fakehost::recorder().calls.clear();
}

std::string printable(const std::string &bytes)
{
	std::string out;
	for (unsigned char c : bytes) {
		// The backslash is escaped too, as \x5c, so one in the input cannot be taken for the start
		// of an escape.
		if (c >= 0x20 && c < 0x7f && c != '\\') {
			out += static_cast<char>(c);
			continue;
		}
		char hex[8];
		snprintf(hex, sizeof hex, "\\x%02x", c);
		out += hex;
	}
	return out;
}

fakehost::ClientPtr framing_client(int type, unsigned int sendq_limit)
{
	auto client = fakehost::make_client(type, "192.0.2.1", sendq_limit);
	auto *ws = static_cast<WebSocketClientState *>(safe_alloc(sizeof(WebSocketClientState)));
	ws->handshake_done = 1;
	ws->type = type;
	client->data_slots[websocket_md->slot] = ws;
	return client;
}

std::string filler(size_t n, char first)
{
	std::string out;
	// Wraps after 26 characters: from 'a', 28 bytes are a to z, then a and b.
	for (size_t i = 0; i < n; i++)
		out += static_cast<char>(first + i % 26);
	return out;
}
