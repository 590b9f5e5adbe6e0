// Listener configuration: checking and applying the listen::options::websocket block.
#include "websocket/websocket.h"

#include "install_dirs.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

uint8_t nickchars_error_shown;
uint8_t channelchars_warning_shown;

/* Operators who meet the clash need the reasons and all four ways out, more than a message can hold; the page is
 * named where this module's server has it: beside the installed module directory, wherever it was installed, or
 * in the source tree for a module of the build tree. */
static const char *non_utf8_docs()
{
	static std::string page;
	if (!page.empty())
		return page.c_str();
	std::string docs = QUORVANE_SOURCE_DOC_DIR;
	Dl_info info;
	if (dladdr(reinterpret_cast<void *>(&non_utf8_docs), &info) && info.dli_fname) {
		std::string file = info.dli_fname;
		std::string installed = file.substr(0, file.rfind('/') + 1) + QUORVANE_DOC_DIR_FROM_MODULES;
		struct stat st;
		if (stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
			docs = std::filesystem::path(installed).lexically_normal().string();
	}
	page = docs + "/websocket.md#non-utf-8-character-sets";
	return page.c_str();
}

static bool is_websocket_block(const ConfigNode *ce, int type)
{
	return type == CONFIG_LISTEN_OPTIONS && ce && ce->name && !strcmp(ce->name, "websocket");
}

/* The clash is explained in full once per load: several text listeners share one cause and one fix. It is
 * counted for every text listener all the same: the module stays loaded across rehashes, and a later test
 * of the same configuration must fail as the first one did. */
static int report_non_utf8_nickchars(const ConfigNode *cep)
{
	if (!non_utf8_nick_chars_in_use)
		return 0;
	if (nickchars_error_shown) {
		config_error("%s:%i: listen::options::websocket::type 'text' is refused while set::allowed-nickchars "
		             "contains a non-UTF8 character set (see %s)",
		             cep->file->filename, cep->line, non_utf8_docs());
		return 1;
	}
	config_error("You have a websocket listener with type 'text' AND your set::allowed-nickchars contains at "
	             "least one non-UTF8 character set.");
	config_error("This is a very BAD idea as this makes your websocket vulnerable to UTF8 conversion attacks. "
	             "This can cause things like unkickable users and 'ghosts' for websocket users.");
	config_error("You have 4 options: 1) Remove the websocket listener, 2) Use websocket type 'binary', 3) "
	             "Remove the non-UTF8 character set from set::allowed-nickchars, 4) Replace the non-UTF8 with "
	             "an UTF8 character set in set::allowed-nickchars");
	config_error("For more details see %s", non_utf8_docs());
	nickchars_error_shown = 1;
	return 1;
}

static void warn_any_channelchars()
{
	if (tempiConf.allowed_channelchars != 1 || channelchars_warning_shown)
		return;
	config_warn("You have a websocket listener with type 'text' AND your set::allowed-channelchars is set to "
	            "'any'.");
	config_warn("This is not a recommended combination as this makes your websocket vulnerable to UTF8 "
	            "conversion attacks. This can cause things like unpartable channels for websocket users.");
	config_warn("It is highly recommended that you use set { allowed-channelchars utf8; }");
	config_warn("For more details see %s", non_utf8_docs());
	channelchars_warning_shown = 1;
}

int websocket_config_test(ConfigFile *, ConfigNode *ce, int type, int *errors)
{
	if (!is_websocket_block(ce, type))
		return 0;

	int errs = 0;
	bool type_seen = false;
	bool clash_counted = false; /* one listener is one clash, however often it says text */
	for (const ConfigNode *cep = ce->items; cep; cep = cep->next) {
		const char *file = cep->file->filename;
		if (!strcmp(cep->name, "type")) {
			if (!cep->value || !*cep->value) {
				config_error("%s:%i: missing parameter", file, cep->line);
				errs++;
				continue;
			}
			type_seen = true;
			if (!strcmp(cep->value, "text")) {
				if (!clash_counted && report_non_utf8_nickchars(cep)) {
					clash_counted = true;
					errs++;
				}
				continue;
			}
			if (!strcmp(cep->value, "binary"))
				continue;
			config_error("%s:%i: listen::options::websocket::type must be either 'binary' or 'text' (not "
			             "'%s')",
			             file, cep->line, cep->value);
			errs++;
			continue;
		}
		if (!strcmp(cep->name, "forward")) {
			if (!cep->value) {
				config_error_empty(file, cep->line, "listen::options::websocket::forward", cep->name);
				errs++;
				continue;
			}
			if (!is_valid_ip(cep->value)) {
				config_error("%s:%i: invalid IP address '%s' in listen::options::websocket::forward",
				             file, cep->line, cep->value);
				errs++;
			}
			continue;
		}
		config_error("%s:%i: unknown directive listen::options::websocket::%s", file, cep->line, cep->name);
		errs++;
	}
	if (!type_seen) {
		config_error("%s:%i: websocket set, but type unspecified. Use something like: listen { ip *; port 443; "
		             "websocket { type text; } }",
		             ce->file->filename, ce->line);
		errs++;
	}
	*errors = errs;
	return errs ? -1 : 1;
}

int websocket_config_run_ex(ConfigFile *, ConfigNode *ce, int type, void *ptr)
{
	if (!is_websocket_block(ce, type))
		return 0;

	Listener *listener = static_cast<Listener *>(ptr);
	for (const ConfigNode *cep = ce->items; cep; cep = cep->next) {
		if (!strcmp(cep->name, "type") && cep->value) {
			if (!strcmp(cep->value, "binary")) {
				listener->websocket_type = WEBSOCKET_TYPE_BINARY;
				continue;
			}
			if (!strcmp(cep->value, "text")) {
				listener->websocket_type = WEBSOCKET_TYPE_TEXT;
				warn_any_channelchars();
			}
			continue;
		}
		if (!strcmp(cep->name, "forward")) {
			free(listener->websocket_forward);
			listener->websocket_forward = cep->value ? our_strdup(cep->value) : nullptr;
		}
	}
	return 1;
}
