// The webredir module: answers a web browser's GET request on an IRC port with a redirect to set::webredir-url.
#include "host/quorvane.h"

#include "build_stamp.h"

#include <stdio.h>
#include <string.h>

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
    "1.0.0",
    "Redirects web browsers on IRC ports to set::webredir-url",
    "The Quorvane developers",
    QUORVANE_MODULE_INTERFACE,
};
const char Mod_Version[] = QUORVANE_BUILD_VERSION;
const unsigned int compiler_version = QUORVANE_COMPILER_VERSION;

/* Far more parameters than any request line has, so that the host never joins the HTTP version into the path. */
constexpr int GET_MAX_PARAMETERS = 16;
/* The reason ends up in an ERROR line to the client; a longer URL is cut there, not in the redirect. */
constexpr size_t REASON_SIZE = 256;

/* A URL with a line break would let the configuration write extra response headers. */
static bool usable_url(const char *url)
{
	return url && *url && !strpbrk(url, "\r\n");
}

static void webredir_get(Client *client, MessageTag *, int, const char *[])
{
	if (!client->local || (client->flags & CLIENT_FLAG_DEAD))
		return;
	const char *url = iConf.webredir_url;
	if (!usable_url(url)) {
		dead_socket(client, "HTTP request on an IRC port");
		return;
	}
	std::string response = std::string("HTTP/1.1 301 Moved Permanently\r\nLocation: ") + url +
	                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
	dbuf_put(&client->local->send_queue, response.data(), response.size());
	send_queued(client);
	char reason[REASON_SIZE];
	snprintf(reason, sizeof reason, "Redirected to %s", url);
	dead_socket(client, reason);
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
