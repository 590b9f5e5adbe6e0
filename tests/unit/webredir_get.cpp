// Tests of the webredir module's GET command and its web client page against the recording fake host.
#include "modules/webredir/webredir.h"
#include "tests/fakehost/fakehost.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Declared here because the tests call the module's entry point directly; the C linkage has to
// match the definition for the linker to find it.
extern "C" int Mod_Init(ModuleInfo *modinfo);

namespace
{

Module *const HANDLE = reinterpret_cast<Module *>(0x1);

/* Resets the fake host, runs Mod_Init as the host does, and returns the handler it registered for GET (index 0)
 * or HEAD (index 1). */
CommandFunc load_webredir(size_t index = 0)
{
	fakehost::reset();
	ModuleInfo modinfo{sizeof(ModuleInfo), 1, HANDLE};
	EXPECT_EQ(Mod_Init(&modinfo), 0);
	const auto &added = fakehost::recorder().commands_added;
	// The index picks a command by the order of registration, so the list must hold this load's
	// two commands and nothing from an earlier one.
	EXPECT_EQ(added.size(), 2u);
	// Forgets the calls made during Mod_Init, since the tests compare the whole list with what the
	// handler alone does.
	fakehost::recorder().calls.clear();
	// The EXPECT above does not stop the test, so a missing command is reported as null and the
	// callers assert on it before they use the handler.
	return added.size() <= index ? nullptr : added[index].func;
}

/* Runs the handler as the host does for a request: the IRC parser hands over the request line's words, the
 * WebSocket module passes none. */
void request(CommandFunc handler, Client *client, bool from_websocket, const char *path)
{
	// The count passed is 3: the unused first entry, the path and the protocol version. The null
	// at the end is not counted.
	const char *irc_parv[] = {nullptr, path, "HTTP/1.1", nullptr};
	// With a count of 1 there is no path to read, so the handler has to answer without looking at
	// one.
	const char *ws_parv[] = {nullptr, nullptr};
	if (from_websocket)
		handler(client, nullptr, 1, ws_parv);
	else
		handler(client, nullptr, 3, irc_parv);
}

// Also pins the order, GET first and HEAD second, on which the index of load_webredir relies.
TEST(WebredirModule, RegistersGetForUnregisteredClients)
{
	load_webredir();
	const char *names[] = {"GET", "HEAD"};
	for (size_t i = 0; i < 2; i++) {
		SCOPED_TRACE(names[i]);
		const fakehost::CommandAdded &cmd = fakehost::recorder().commands_added.at(i);
		EXPECT_EQ(cmd.module, HANDLE);
		EXPECT_EQ(cmd.cmd, names[i]);
		EXPECT_EQ(cmd.maxpara, 16);
		EXPECT_EQ(cmd.flags, CMD_UNREGISTERED);
	}
}

// Calls Mod_Init itself, because load_webredir expects it to succeed. One failed registration must
// fail the whole load and leave exactly one message.
TEST(WebredirModule, InitFailsWhenGetCannotBeAdded)
{
	fakehost::reset();
	fakehost::recorder().command_add_fails = true;
	ModuleInfo modinfo{sizeof(ModuleInfo), 1, HANDLE};
	EXPECT_EQ(Mod_Init(&modinfo), -1);
	ASSERT_EQ(fakehost::recorder().config_messages.size(), 1u);
	EXPECT_EQ(fakehost::recorder().config_messages[0].text, "webredir: cannot add the GET command");
}

// There are three outcomes. With a usable URL the redirect is queued, sent and followed by the end
// of the connection; without one the connection is closed with nothing queued; a dead client or
// one of another server is left alone.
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
	// A line break in the URL would end the Location line and start a header of its own, so such a
	// URL is treated like none at all.
	const Case cases[] = {
	    {"browser on an IRC port",
	     url,
	     Sender::IrcPort,
	     redirect,
	     {"dbuf_put", "send_queued", "end_after_answer"},
	     "Redirected to https://chat.example.test/?a=1"},
	    {"WebSocket request without a key",
	     url,
	     Sender::WebSocketWithoutKey,
	     redirect,
	     {"dbuf_put", "send_queued", "end_after_answer"},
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
		// Loaded afresh for each case, so the calls and kills compared below are those of one
		// request.
		CommandFunc get = load_webredir();
		ASSERT_NE(get, nullptr);
		iConf.webredir_url = c.url;
		fakehost::ClientPtr client =
		    c.sender == Sender::RemoteClient ? fakehost::make_remote_client() : fakehost::make_client(0);
		if (c.sender == Sender::DeadClient)
			client->flags |= CLIENT_FLAG_DEAD;
		request(get, client.get(), c.sender == Sender::WebSocketWithoutKey, "/");

		const fakehost::Recorder &rec = fakehost::recorder();
		// The order counts too: the answer has to be in the queue before it is sent, and sent
		// before the connection is ended.
		EXPECT_EQ(rec.calls, c.calls);
		// A client of another server has no local part, and so no send queue to compare.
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

/* A file in a temporary directory, removed at the end. */
struct TempFile {
	std::filesystem::path dir;
	std::string path;
	// With create false the directory is made but not the file, which gives a path that is sure to
	// be missing.
	explicit TempFile(const std::string &content, bool create = true)
	{
		// mkdtemp writes the name it chose over the X characters, so the template has to be a
		// writable array.
		char tmpl[] = "/tmp/webredir-test-XXXXXX";
		dir = mkdtemp(tmpl);
		path = (dir / "web-client.html").string();
		if (create)
			std::ofstream(path, std::ios::binary) << content;
	}
	~TempFile()
	{
		std::filesystem::remove_all(dir);
	}
};

TEST(WebredirPage, ReadsThePageOnceOrSaysWhyNot)
{
	struct Case {
		const char *name;
		bool exists;
		std::string content;
		bool ok;
		const char *error;
	};
	// One byte over the limit, while the case of the largest page has exactly WEB_CLIENT_PAGE_MAX
	// bytes and must still be read.
	const std::string big(WEB_CLIENT_PAGE_MAX + 1, 'x');
	// The page with a NUL byte gives its length, 10, because a string built from the bare literal
	// would end at the NUL after 4 characters.
	const Case cases[] = {
	    {"a page", true, "<!DOCTYPE html><p>hi</p>\n", true, ""},
	    {"a page with a NUL byte", true, std::string("<p>a\0b</p>", 10), true, ""},
	    {"the largest page", true, std::string(WEB_CLIENT_PAGE_MAX, 'y'), true, ""},
	    {"missing", false, "", false, "No such file or directory"},
	    {"empty", true, "", false, "empty"},
	    {"too large", true, big, false, "larger than 1048576 bytes"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		/* A page read before must not outlive a failed read. */
		TempFile before("<p>before</p>");
		std::string error;
		ASSERT_TRUE(webredir_read_page(before.path, error));
		TempFile file(c.content, c.exists);
		// Emptied so that the text compared below comes from this read; a successful read must
		// leave it empty.
		error.clear();
		EXPECT_EQ(webredir_read_page(file.path, error), c.ok);
		EXPECT_EQ(error, c.error);
		const std::string &response = webredir_page_response();
		if (!c.ok) {
			// A failed read empties the response, although the page read just before had filled
			// it.
			EXPECT_EQ(response, "");
			continue;
		}
		// Content-Length counts the bytes of the page alone: 10 for the page with the NUL, which a
		// length taken up to the NUL would give as 4.
		const std::string head = "HTTP/1.1 200 OK\r\n"
		                         "Content-Type: text/html; charset=utf-8\r\n"
		                         "Content-Length: " +
		                         std::to_string(c.content.size()) +
		                         "\r\n"
		                         "Cache-Control: no-cache\r\n"
		                         "X-Content-Type-Options: nosniff\r\n"
		                         "Connection: close\r\n"
		                         "\r\n";
		EXPECT_EQ(response, head + c.content);
	}
}

// The page is sent only when the mode is on and a page has been read. Otherwise the request falls
// back to the redirect, and without a URL to the plain close, as if there were no web client.
TEST(WebredirPage, WebClientModeAnswersEveryRequestWithThePage)
{
	enum class Sender { IrcPort, WebSocketWithoutKey, DeadClient };
	enum Method { GET, HEAD };
	struct Case {
		const char *name;
		bool web_client;
		bool page_read;
		const char *url;
		Sender sender;
		const char *path; /* the request line's path on an IRC port */
		bool gets_page;
		const char *reason; /* null: no kill */
		// GET unless a case says otherwise, so only the HEAD cases name a method.
		Method method = GET;
	};
	const char *url = "https://chat.example.test/";
	// The path has no say in what is sent: "/../../etc/passwd" and "/?x=1" get the same page as
	// "/", since the handler answers with the page already read and looks up no file.
	const Case cases[] = {
	    {"IRC port, the root", true, true, url, Sender::IrcPort, "/", true, "Sent the web client"},
	    {"IRC port, another path", true, true, url, Sender::IrcPort, "/../../etc/passwd", true,
	     "Sent the web client"},
	    {"IRC port, a query", true, true, nullptr, Sender::IrcPort, "/?x=1", true, "Sent the web client"},
	    {"WebSocket request without a key", true, true, url, Sender::WebSocketWithoutKey, nullptr, true,
	     "Sent the web client"},
	    {"no page read: the redirect", true, false, url, Sender::IrcPort, "/", false,
	     "Redirected to https://chat.example.test/"},
	    {"no page and no URL: closed", true, false, nullptr, Sender::IrcPort, "/", false,
	     "HTTP request on an IRC port"},
	    {"mode off: the redirect", false, true, url, Sender::IrcPort, "/", false,
	     "Redirected to https://chat.example.test/"},
	    {"dead client", true, true, url, Sender::DeadClient, "/", false, nullptr},
	    {"HEAD: the page's headers", true, true, url, Sender::IrcPort, "/", true, "Sent the web client", HEAD},
	    {"HEAD with the mode off: the redirect", false, true, url, Sender::IrcPort, "/x", false,
	     "Redirected to https://chat.example.test/", HEAD},
	};
	const std::string page = "<!DOCTYPE html><title>client</title>\n";
	TempFile file(page);
	// A path without a file. Reading it fails and so clears the page that an earlier case left
	// behind.
	TempFile none("", false);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		CommandFunc get = load_webredir(c.method == HEAD ? 1 : 0);
		ASSERT_NE(get, nullptr);
		std::string error;
		// Must come before the request, as the handler answers from the page held at that moment.
		// The result has to equal page_read, so a case without a page also proves that the read
		// failed.
		ASSERT_EQ(webredir_read_page(c.page_read ? file.path : none.path, error), c.page_read) << error;
		iConf.web_client = c.web_client;
		iConf.webredir_url = c.url;
		fakehost::ClientPtr client = fakehost::make_client(0);
		if (c.sender == Sender::DeadClient)
			client->flags |= CLIENT_FLAG_DEAD;
		request(get, client.get(), c.sender == Sender::WebSocketWithoutKey, c.path);

		const fakehost::Recorder &rec = fakehost::recorder();
		const std::string queued = fakehost::queued(client.get());
		const std::string &full = webredir_page_response();
		if (c.gets_page && c.method == HEAD) {
			/* The same headers, Content-Length the page's, and no body. */
			EXPECT_EQ(queued + page, full);
			EXPECT_EQ(queued.substr(queued.size() - 4), "\r\n\r\n");
		} else if (c.gets_page) {
			EXPECT_EQ(queued, full);
			// The comparison above takes the expected answer from the module itself, so the body
			// and its length are checked against the test's own text as well: 37 bytes here.
			EXPECT_EQ(queued.substr(queued.size() - page.size()), page);
			EXPECT_NE(queued.find("\r\nContent-Length: " + std::to_string(page.size()) + "\r\n"),
			          std::string::npos);
		} else if (c.reason && c.url) {
			// Only the status line is compared; the test of the redirect checks the whole answer.
			EXPECT_EQ(queued.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << queued;
		} else {
			// Left here are the dead client and the close without a URL, and neither may be sent
			// the page.
			EXPECT_EQ(queued.find("200 OK"), std::string::npos) << queued;
		}
		// A dead client must get neither a kill nor a single byte, even with the mode on and a
		// page read.
		if (!c.reason) {
			EXPECT_TRUE(rec.kills.empty());
			EXPECT_EQ(queued, "");
			continue;
		}
		ASSERT_EQ(rec.kills.size(), 1u);
		EXPECT_EQ(rec.kills[0].reason, c.reason);
		/* An answer is the connection's last output; without one the host ends the connection its own way. */
		EXPECT_EQ(rec.kills[0].answered, !queued.empty());
	}
}

} // namespace
