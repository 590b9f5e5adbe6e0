// Testing and applying a configuration: modules and their hooks, classes, listeners, settings, rehash.
#include "quorvane/server.h"
#include "quorvane/util/config_text.h"

#include <algorithm>
#include <fstream>

Configuration iConf;
Configuration tempiConf;
int non_utf8_nick_chars_in_use;

namespace qrvn
{

std::string config_path;

/* Used when no file is named: plain IRC and a text WebSocket listener on the loopback address. */
constexpr const char *BUILTIN_CONFIG = R"(
me { name "irc.quorvane.test"; info "Quorvane IRC server"; }
class clients { sendq 3000000; recvq 8000; pingfreq 90; }
listen { ip 127.0.0.1; port 6667; }
listen { ip 127.0.0.1; port 8097; options { websocket { type text; } } }
loadmodule "websocket";
loadmodule "webredir";
set { dns-lookups no; web-client yes; }
)";

/* The listener options of the modules that come with the server, for the hint when one is written without its
 * module loaded. */
struct ModuleOption {
	const char *option; /* listen::options::OPTION */
	const char *module;
};
constexpr ModuleOption MODULE_OPTIONS[] = {
    {"websocket", "websocket"},
};

/* "; it belongs to ..." for an option of a module that is not loaded, "; did you mean ..." for a near name. */
static std::string option_hint(const std::string &option)
{
	for (const ModuleOption &o : MODULE_OPTIONS)
		if (option == o.option && !module_find(o.module))
			return std::string("; it belongs to the ") + o.module + " module: add loadmodule \"" +
			       o.module + "\";";
	std::vector<std::string> names;
	for (const ModuleOption &o : MODULE_OPTIONS)
		names.emplace_back(o.option);
	std::string near = nearest_name(option, names);
	return near.empty() || near == option ? "" : "; did you mean '" + near + "'?";
}

/* The modules' test hooks on one listener's items. counted: the errors as the handlers count them, as one error may
 * take several lines (a handler that shows error lines but counts none counts as one, so that a failed test is
 * never reported as good); lines: the error lines they showed, which the caller takes out of its count of lines. */
struct HookErrors {
	int counted = 0;
	int lines = 0;
};

static HookErrors run_test_hooks(ConfigFile *cf, ListenSettings &ls)
{
	HookErrors out;
	for (ConfigNode *node : ls.module_items) {
		int lines_before = config_error_count();
		int errors = 0;
		bool claimed = hooks_run_counting<HOOKTYPE_CONFIG_TEST>(errors, cf, node, CONFIG_LISTEN_OPTIONS);
		int lines = config_error_count() - lines_before;
		out.lines += lines;
		out.counted += errors > 0 ? errors : lines > 0;
		if (!claimed)
			config_error("%s:%i: unknown option listen::options::%s%s",
			             node->file ? node->file->filename : "?", node->line, node->name ? node->name : "",
			             option_hint(node->name ? node->name : "").c_str());
	}
	return out;
}

int config_test_modules(ConfigFile *cf, ServerSettings &s, std::vector<Module *> &fresh)
{
	int before = config_error_count();
	HookErrors hooks;
	non_utf8_nick_chars_in_use = s.non_utf8_nick_chars_in_use;
	tempiConf.allowed_channelchars = s.allowed_channelchars;
	tempiConf.dns_lookups_disabled = !s.dns_lookups;
	for (const std::string &name : s.modules) {
		if (module_find(name))
			continue;
		if (Module *m = module_load(name, g.module_dir))
			fresh.push_back(m);
	}
	std::string log_error;
	if (!s.log_file.empty() && !log_check_file(s.log_file, log_error))
		config_error("set::log-file %s: cannot open: %s", s.log_file.c_str(), log_error.c_str());
	for (ListenSettings &ls : s.listens) {
		HookErrors h = run_test_hooks(cf, ls);
		hooks.counted += h.counted;
		hooks.lines += h.lines;
		if (!ls.tls)
			continue;
		if (ls.certificate.empty() || ls.key.empty()) {
			config_error("%s:%i: a tls listener needs tls-options { certificate; key; }", ls.file.c_str(),
			             ls.line);
			continue;
		}
		std::string error;
		SSL_CTX *ctx = tls_context(ls.certificate, ls.key, error);
		if (!ctx)
			config_error("%s:%i: TLS: %s", ls.file.c_str(), ls.line, error.c_str());
		SSL_CTX_free(ctx);
	}
	return config_error_count() - before - hooks.lines + hooks.counted;
}

static std::string join(const std::vector<std::string> &parts, const char *between)
{
	std::string out;
	for (const std::string &p : parts)
		out += (out.empty() ? "" : between) + p;
	return out;
}

static ClassRec *class_named(const std::string &name)
{
	for (auto &c : g.classes)
		if (c->name == name)
			return c.get();
	return nullptr;
}

static void apply_classes(const ServerSettings &s)
{
	for (const ClassSettings &cs : s.classes) {
		ClassRec *c = class_named(cs.name);
		if (!c) {
			g.classes.push_back(std::make_unique<ClassRec>());
			c = g.classes.back().get();
			c->name = cs.name;
			c->cc.name = c->name.data();
			c->cc.host = c;
		}
		c->cc.send_queue_limit = cs.sendq;
		c->cc.recv_queue_limit = cs.recvq;
		c->cc.ping_frequency = cs.pingfreq;
		c->flood_control = cs.flood_control;
		c->maxperip = cs.maxperip;
		c->maxclients = cs.maxclients;
	}
	if (!class_named("clients")) {
		ServerSettings fallback;
		fallback.classes = {ClassSettings{}};
		fallback.classes[0].name = "clients";
		apply_classes(fallback);
	}
}

static ListenerRec *listener_at(const std::string &ip, int port)
{
	for (auto &l : g.listeners)
		if (l->settings.ip == ip && l->settings.port == port)
			return l.get();
	return nullptr;
}

static bool apply_listener(ConfigFile *cf, ListenSettings &ls, std::vector<ListenerRec *> &seen)
{
	ListenerRec *l = listener_at(ls.ip, ls.port);
	if (!l) {
		g.listeners.push_back(std::make_unique<ListenerRec>());
		l = g.listeners.back().get();
		l->l.host = l;
	}
	seen.push_back(l);
	if (l->active && l->settings.tls != ls.tls)
		listener_close(l);
	l->settings = ls;
	l->cls = class_named(ls.class_name);
	if (!l->cls)
		l->cls = class_named("clients");
	l->gateway = ls.gateway.empty() ? nullptr : gateway_named(ls.gateway);
	SSL_CTX_free(l->tls);
	l->tls = nullptr;
	if (ls.tls) {
		std::string error;
		l->tls = tls_context(ls.certificate, ls.key, error);
		if (!l->tls) {
			log_line(ULOG_ERROR, "listen", "TLS_CONTEXT_FAILED",
			         ls.file + ":" + std::to_string(ls.line) + ": " + error);
			return false;
		}
	}
	/* The modules set these again from the listen block; a block without them leaves them cleared. */
	l->l.websocket_type = 0;
	free(l->l.websocket_forward);
	l->l.websocket_forward = nullptr;
	for (ConfigNode *node : ls.module_items)
		hooks_run_all<HOOKTYPE_CONFIG_RUN_EX>(cf, node, CONFIG_LISTEN_OPTIONS, &l->l);
	/* They point into the tree, which is gone once the configuration is applied. */
	l->settings.module_items.clear();
	return l->active || listener_open(l);
}

static void load_motd(const std::string &file)
{
	g.motd.clear();
	if (file.empty())
		return;
	std::ifstream in(file);
	if (!in) {
		log_line(ULOG_WARNING, "config", "MOTD_UNREADABLE", "cannot read the MOTD file " + file);
		return;
	}
	for (std::string line; std::getline(in, line);) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		g.motd.push_back(line.substr(0, utf8_cut(line, 400)));
	}
}

static std::string listener_name(const ListenSettings &ls)
{
	return (ls.ip.find(':') != std::string::npos ? "[" + ls.ip + "]" : ls.ip) + ":" + std::to_string(ls.port);
}

/* The settings that modules read from tempiConf while they apply a configuration; webredir_url points into s. */
static void stage_settings(const ServerSettings &s)
{
	tempiConf.allowed_channelchars = s.allowed_channelchars;
	tempiConf.dns_lookups_disabled = !s.dns_lookups;
	tempiConf.webredir_url = s.webredir_url.empty() ? nullptr : s.webredir_url.c_str();
	tempiConf.web_client = s.web_client;
	non_utf8_nick_chars_in_use = s.non_utf8_nick_chars_in_use;
}

bool config_apply(ConfigFile *cf, ServerSettings &s, std::vector<Module *> &fresh, std::vector<std::string> &failed)
{
	log_configure(s.log_file, s.log_level);
	for (Module *m : fresh)
		module_init(m);
	g.settings = s;
	apply_classes(g.settings);
	gateways_apply(g.settings.gateways);
	stage_settings(g.settings);
	bool ok = true;
	std::vector<ListenerRec *> seen;
	for (ListenSettings &ls : g.settings.listens) {
		if (apply_listener(cf, ls, seen))
			continue;
		ok = false;
		failed.push_back(listener_name(ls));
	}
	for (auto &l : g.listeners)
		if (l->active && std::find(seen.begin(), seen.end(), l.get()) == seen.end())
			listener_close(l.get());
	for (ListenSettings &ls : g.settings.listens)
		ls.module_items.clear();
	iConf = tempiConf;
	load_motd(g.settings.motd_file);
	for (Module *m : std::vector<Module *>(modules()))
		module_load_done(m);
	return ok;
}

static ConfigFile *read_config(const std::string &file)
{
	if (file.empty())
		return config_parse_text("(built-in configuration)", BUILTIN_CONFIG);
	return config_parse_file(file.c_str());
}

/* File names in a configuration are relative to its own directory, so the server may start from anywhere. */
static void resolve_file_names(const std::string &file, ServerSettings &s)
{
	for (ListenSettings &ls : s.listens) {
		ls.certificate = resolve_beside(file, ls.certificate);
		ls.key = resolve_beside(file, ls.key);
	}
	s.motd_file = resolve_beside(file, s.motd_file);
	s.log_file = resolve_beside(file, s.log_file);
}

/* Reads and tests a configuration with its modules, the ones loaded for it in fresh; null when it does not parse.
 * errors: the errors found, as the reader, the host's checks and the modules' handlers count them. */
static ConfigFile *read_and_test(const std::string &file, ServerSettings &s, std::vector<Module *> &fresh, int &errors)
{
	config_reset_counts();
	ConfigFile *cf = read_config(file);
	if (!cf)
		return nullptr;
	errors = config_read_settings(cf, s);
	resolve_file_names(file, s);
	errors += config_test_modules(cf, s, fresh);
	return cf;
}

/* What a start reports after the test, without starting: the fresh modules are initialised and their run hooks
 * see each listener's items on a record of its own, which is then thrown away with the modules. The result is the
 * number of error lines shown. */
static int run_phase_untaken(ConfigFile *cf, const ServerSettings &s, std::vector<Module *> &fresh)
{
	int before = config_error_count();
	for (Module *m : fresh)
		module_init(m);
	stage_settings(s);
	for (const ListenSettings &ls : s.listens) {
		Listener scratch{};
		for (ConfigNode *node : ls.module_items)
			hooks_run_all<HOOKTYPE_CONFIG_RUN_EX>(cf, node, CONFIG_LISTEN_OPTIONS, &scratch);
		free(scratch.websocket_forward);
	}
	tempiConf = iConf;
	non_utf8_nick_chars_in_use = g.settings.non_utf8_nick_chars_in_use;
	return config_error_count() - before;
}

/* A tested configuration that is not applied: the modules loaded for it go again. */
static void discard_tested(ConfigFile *cf, std::vector<Module *> &fresh)
{
	for (Module *m : fresh)
		module_unload(m);
	config_free(cf);
}

int server_start(const std::string &file, bool test_only, std::string &why)
{
	if (file.empty())
		log_line(
		    ULOG_INFO, "config", "BUILTIN_CONFIG",
		    "no -c FILE given: using the built-in configuration (IRC on 127.0.0.1:6667, WebSocket and the web "
		    "client on 127.0.0.1:8097)");
	ServerSettings s;
	std::vector<Module *> fresh;
	int errors = 0;
	ConfigFile *cf = read_and_test(file, s, fresh, errors);
	const std::string shown = file.empty() ? "the built-in configuration" : file;
	/* A test prints its verdict; a start that stops says why in the last line of its log. */
	if (!cf) {
		if (test_only)
			fprintf(stderr, "quorvane: %s has errors\n", shown.c_str());
		why = shown + " has errors";
		return 1;
	}
	if (test_only && !errors)
		errors += run_phase_untaken(cf, s, fresh);
	if (test_only || errors) {
		if (test_only)
			fprintf(stderr, "quorvane: %s: %d error(s), %d warning(s)\n", shown.c_str(), errors,
			        config_warning_count());
		discard_tested(cf, fresh);
		why = shown + " has " + std::to_string(errors) + " error(s)";
		return errors ? 1 : 0;
	}
	std::vector<std::string> failed;
	bool ok = config_apply(cf, s, fresh, failed);
	config_free(cf);
	why = "cannot listen on " + join(failed, ", ");
	return ok ? 0 : 1;
}

void server_rehash()
{
	log_line(ULOG_INFO, "config", "REHASH",
	         "rehashing " + (config_path.empty() ? "the built-in configuration" : config_path));
	ServerSettings s;
	std::vector<Module *> fresh;
	int errors = 0;
	ConfigFile *cf = read_and_test(config_path, s, fresh, errors);
	if (!cf || errors) {
		log_line(ULOG_ERROR, "config", "REHASH_FAILED", "the configuration has errors; the current one stays");
		if (!cf)
			return;
		discard_tested(cf, fresh);
		/* The test may have changed these; the running configuration's values come back. */
		non_utf8_nick_chars_in_use = g.settings.non_utf8_nick_chars_in_use;
		tempiConf = iConf;
		return;
	}
	std::vector<std::string> failed;
	if (!config_apply(cf, s, fresh, failed))
		log_line(ULOG_ERROR, "config", "REHASH_PARTIAL", "cannot listen on " + join(failed, ", "));
	config_free(cf);
	log_line(ULOG_INFO, "config", "REHASH_DONE", "configuration applied");
}

} // namespace qrvn
