/* The webredir module's parts that its tests reach: the web client page it serves in set::web-client mode. */
#ifndef WEBREDIR_WEBREDIR_H
#define WEBREDIR_WEBREDIR_H

#include <string>

/* The page file, made by the build from web/, beside the module's own file. */
constexpr const char WEB_CLIENT_PAGE_FILE[] = "web-client.html";
/* Far larger than the page; a bigger file is not the page the build makes. */
constexpr size_t WEB_CLIENT_PAGE_MAX = 1024 * 1024;

/* Reads the page at path into module memory, replacing the one read before. True when read; false when the file
 * cannot be read or is empty or larger than WEB_CLIENT_PAGE_MAX, with the reason in error and no page kept. */
bool webredir_read_page(const std::string &path, std::string &error);

/* The whole answer to a request in web client mode: status line, headers and the page. */
const std::string &webredir_page_response();

#endif
