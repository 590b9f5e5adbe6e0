// The webredir module: answers a web browser's GET request on an IRC port with a redirect to set::webredir-url,
// or with set::web-client, with the web client page.
#include "modules/webredir/webredir.h"

#include "host/quorvane.h"

#include "build_stamp.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>

#define WEBREDIR_API extern "C" QRVN_EXPORT

WEBREDIR_API ModuleHeader Mod_Header;
WEBREDIR_API const char Mod_Version[];
WEBREDIR_API const unsigned int compiler_version;
WEBREDIR_API int Mod_Test(ModuleInfo *modinfo);
WEBREDIR_API int Mod_Init(ModuleInfo *modinfo);
WEBREDIR_API int Mod_Load(ModuleInfo *modinfo);
WEBREDIR_API int Mod_Unload(ModuleInfo *modinfo);

ModuleHeader Mod_Header = {
    "webredir",
    "1.1.0",
    "Redirects web browsers on IRC ports to set::webredir-url, or serves them the web client",
    "The Quorvane developers",
    QUORVANE_MODULE_INTERFACE,
};
const char Mod_Version[] = QUORVANE_BUILD_VERSION;
const unsigned int compiler_version = QUORVANE_COMPILER_VERSION;

/* Far more parameters than any request line has, so that the host never joins the HTTP version into the path. */
constexpr int GET_MAX_PARAMETERS = 16;
/* The reason ends up in an ERROR line to the client; a longer URL is cut there, not in the redirect. */
constexpr size_t REASON_SIZE = 256;

/* The answer with the page, made once when the page is read; empty: no page. Nothing of a request is looked at
 * and no other file is ever read, so no request reaches the file system. */
static std::string page_response;

bool webredir_read_page(const std::string &path, std::string &error)
{
	page_response.clear();
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		error = strerror(errno);
		return false;
	}
	std::string page;
	char buf[16384];
	while (in.read(buf, sizeof buf) || in.gcount() > 0) {
		page.append(buf, size_t(in.gcount()));
		if (page.size() > WEB_CLIENT_PAGE_MAX) {
			error = "larger than " + std::to_string(WEB_CLIENT_PAGE_MAX) + " bytes";
			return false;
		}
	}
	if (in.bad() || page.empty()) {
		error = in.bad() ? "read error" : "empty";
		return false;
	}
	/* no-cache: a browser asks again each time, so a server with a newer page never serves an old one. */
	page_response = "HTTP/1.1 200 OK\r\n"
	                "Content-Type: text/html; charset=utf-8\r\n"
	                "Content-Length: " +
	                std::to_string(page.size()) +
	                "\r\n"
	                "Cache-Control: no-cache\r\n"
	                "X-Content-Type-Options: nosniff\r\n"
	                "Connection: close\r\n"
	                "\r\n" +
	                page;
	return true;
}

const std::string &webredir_page_response()
{
	return page_response;
}

/* The directory of this module's file, where the build and the install put the page beside it. */
static std::string own_directory()
{
	Dl_info info;
	if (!dladdr(reinterpret_cast<void *>(&webredir_page_response), &info) || !info.dli_fname)
		return ".";
	std::string file = info.dli_fname;
	size_t cut = file.rfind('/');
	return cut == std::string::npos ? "." : file.substr(0, cut);
}

/* The answer is the connection's last output: an HTTP client reads to the end of the body or of the connection,
 * and bytes past the body would be taken for a broken answer. */
static void send_and_close(Client *client, const std::string &response, const char *reason)
{
	dbuf_put(&client->local->send_queue, response.data(), response.size());
	send_queued(client);
	end_after_answer(client, reason);
}

/* A URL with a line break would let the configuration write extra response headers. */
static bool usable_url(const char *url)
{
	return url && *url && !strpbrk(url, "\r\n");
}

/* The answer to a GET, or without its body to a HEAD (RFC 9110 9.3.2): the page, the redirect, or a close. */
static void answer(Client *client, bool with_body)
{
	if (!client->local || (client->flags & CLIENT_FLAG_DEAD))
		return;
	if (iConf.web_client && !page_response.empty()) {
		size_t head = with_body ? page_response.size() : page_response.find("\r\n\r\n") + 4;
		send_and_close(client, page_response.substr(0, head), "Sent the web client");
		return;
	}
	const char *url = iConf.webredir_url;
	if (!usable_url(url)) {
		dead_socket(client, "HTTP request on an IRC port");
		return;
	}
	std::string response = std::string("HTTP/1.1 301 Moved Permanently\r\nLocation: ") + url +
	                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
	char reason[REASON_SIZE];
	snprintf(reason, sizeof reason, "Redirected to %s", url);
	send_and_close(client, response, reason);
}

static void webredir_get(Client *client, MessageTag *, int, const char *[])
{
	answer(client, true);
}

static void webredir_head(Client *client, MessageTag *, int, const char *[])
{
	answer(client, false);
}

int Mod_Test(ModuleInfo *)
{
	return 0;
}

int Mod_Init(ModuleInfo *modinfo)
{
	if (!CommandAdd(modinfo->handle, "GET", webredir_get, GET_MAX_PARAMETERS, CMD_UNREGISTERED)) {
		config_error("webredir: cannot add the GET command");
		return -1;
	}
	if (!CommandAdd(modinfo->handle, "HEAD", webredir_head, GET_MAX_PARAMETERS, CMD_UNREGISTERED)) {
		config_error("webredir: cannot add the HEAD command");
		return -1;
	}
	/* Read once at the start: a broken install is told at once, and a request never waits for the disk. */
	std::string path = own_directory() + "/" + WEB_CLIENT_PAGE_FILE;
	std::string error;
	if (!webredir_read_page(path, error))
		config_warn(
		    "webredir: cannot read the web client page %s (%s); set::web-client falls back to the redirect",
		    path.c_str(), error.c_str());
	return 0;
}

int Mod_Load(ModuleInfo *)
{
	return 0;
}

int Mod_Unload(ModuleInfo *)
{
	return 0;
}
