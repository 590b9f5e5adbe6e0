// Tests of the webredir module's GET command against the recording fake host.
#include "tests/fakehost/fakehost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" int Mod_Init(ModuleInfo *modinfo);

namespace
{

Module *const HANDLE = reinterpret_cast<Module *>(0x1);

/* Resets the fake host, runs Mod_Init as the host does, and returns the GET handler it registered. */
CommandFunc load_webredir()
{
	fakehost::reset();
	ModuleInfo modinfo{sizeof(ModuleInfo), 1, HANDLE};
	EXPECT_EQ(Mod_Init(&modinfo), 0);
	const auto &added = fakehost::recorder().commands_added;
	EXPECT_EQ(added.size(), 1u);
	fakehost::recorder().calls.clear();
	return added.empty() ? nullptr : added[0].func;
}

TEST(WebredirModule, RegistersGetForUnregisteredClients)
{
	load_webredir();
	const fakehost::CommandAdded &get = fakehost::recorder().commands_added.at(0);
	EXPECT_EQ(get.module, HANDLE);
	EXPECT_EQ(get.cmd, "GET");
	EXPECT_EQ(get.maxpara, 16);
	EXPECT_EQ(get.flags, CMD_UNREGISTERED);
}

TEST(WebredirModule, InitFailsWhenGetCannotBeAdded)
{
	fakehost::reset();
	fakehost::recorder().command_add_fails = true;
	ModuleInfo modinfo{sizeof(ModuleInfo), 1, HANDLE};
	EXPECT_EQ(Mod_Init(&modinfo), -1);
	ASSERT_EQ(fakehost::recorder().config_messages.size(), 1u);
	EXPECT_EQ(fakehost::recorder().config_messages[0].text, "webredir: cannot add the GET command");
}

TEST(WebredirModule, AnswersGetWithARedirectOrAClose)
{
	enum class Sender { IrcPort, WebSocketWithoutKey, DeadClient, RemoteClient };
	struct Case {
		const char *name;
		const char *url;
		Sender sender;
		std::string queued;
		std::vector<std::string> calls;
		const char *reason; /* null: no kill */
	};
	const std::string redirect = "HTTP/1.1 301 Moved Permanently\r\n"
	                             "Location: https://chat.example.test/?a=1\r\n"
	                             "Content-Length: 0\r\n"
	                             "Connection: close\r\n"
	                             "\r\n";
	const char *url = "https://chat.example.test/?a=1";
	const Case cases[] = {
	    {"browser on an IRC port",
	     url,
	     Sender::IrcPort,
	     redirect,
	     {"dbuf_put", "send_queued", "dead_socket"},
	     "Redirected to https://chat.example.test/?a=1"},
	    {"WebSocket request without a key",
	     url,
	     Sender::WebSocketWithoutKey,
	     redirect,
	     {"dbuf_put", "send_queued", "dead_socket"},
	     "Redirected to https://chat.example.test/?a=1"},
	    {"no URL configured", nullptr, Sender::IrcPort, "", {"dead_socket"}, "HTTP request on an IRC port"},
	    {"empty URL", "", Sender::IrcPort, "", {"dead_socket"}, "HTTP request on an IRC port"},
	    {"URL with a line break",
	     "https://chat.example.test/\r\nSet-Cookie: a=b",
	     Sender::IrcPort,
	     "",
	     {"dead_socket"},
	     "HTTP request on an IRC port"},
	    {"client already dead", url, Sender::DeadClient, "", {}, nullptr},
	    {"client of another server", url, Sender::RemoteClient, "", {}, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		CommandFunc get = load_webredir();
		ASSERT_NE(get, nullptr);
		iConf.webredir_url = c.url;
		fakehost::ClientPtr client =
		    c.sender == Sender::RemoteClient ? fakehost::make_remote_client() : fakehost::make_client(0);
		if (c.sender == Sender::DeadClient)
			client->flags |= CLIENT_FLAG_DEAD;
		/* The IRC parser hands over the request line's words; the WebSocket module passes none. */
		const char *irc_parv[] = {nullptr, "/", "HTTP/1.1", nullptr};
		const char *ws_parv[] = {nullptr, nullptr};
		if (c.sender == Sender::WebSocketWithoutKey)
			get(client.get(), nullptr, 1, ws_parv);
		else
			get(client.get(), nullptr, 3, irc_parv);

		const fakehost::Recorder &rec = fakehost::recorder();
		EXPECT_EQ(rec.calls, c.calls);
		if (client->local) {
			EXPECT_EQ(fakehost::queued(client.get()), c.queued);
		}
		if (!c.reason) {
			EXPECT_TRUE(rec.kills.empty());
			continue;
		}
		ASSERT_EQ(rec.kills.size(), 1u);
		EXPECT_EQ(rec.kills[0].client, client.get());
		EXPECT_EQ(rec.kills[0].reason, c.reason);
	}
}

} // namespace
