// Testing and applying a configuration: modules and their hooks, classes, listeners, settings, rehash.
#include "quorvane/server.h"
#include "quorvane/util/config_text.h"
#include "quorvane/util/file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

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

/* The last item written at path ("set::motd") among items and their blocks: a later one overrides an earlier one.
 * Null when none is written. */
static const ConfigNode *last_item(const ConfigNode *items, std::string_view path)
{
	const size_t cut = path.find("::");
	const std::string_view head = path.substr(0, cut);
	const ConfigNode *found = nullptr;
	for (const ConfigNode *n = items; n; n = n->next) {
		if (!n->name || head != n->name)
			continue;
		const ConfigNode *hit = cut == std::string_view::npos ? n : last_item(n->items, path.substr(cut + 2));
		if (hit)
			found = hit;
	}
	return found;
}

/* The first loadmodule of name in the tree, or null. */
static const ConfigNode *loadmodule_node(ConfigFile *cf, const std::string &name)
{
	for (const ConfigNode *n = cf ? cf->items : nullptr; n; n = n->next)
		if (n->name && !strcmp(n->name, "loadmodule") && n->value && name == n->value)
			return n;
	return nullptr;
}

/* "FILE:LINE: " of node for a message, or "" without one. */
static std::string where(const ConfigNode *node)
{
	if (!node || !node->file)
		return "";
	return std::string(node->file->filename) + ":" + std::to_string(node->line) + ": ";
}

/* Bytes of one MOTD line: a 372 reply holds them beside the server name, the nick and "372 ... :- " in 512. */
constexpr size_t MOTD_LINE_MAX = 400;

/* The MOTD file's lines, each cut to what one 372 reply holds; false with the reason when it cannot be read. */
static bool read_motd(const std::string &path, std::vector<std::string> &lines, std::string &error)
{
	std::string text;
	if (!read_whole_file(path.c_str(), text)) {
		error = strerror(errno);
		return false;
	}
	lines.clear();
	for (size_t start = 0; start < text.size();) {
		size_t end = text.find('\n', start);
		std::string line = text.substr(start, end == std::string::npos ? end : end - start);
		start = end == std::string::npos ? text.size() : end + 1;
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		lines.push_back(line.substr(0, utf8_cut(line, MOTD_LINE_MAX)));
	}
	return true;
}

/* The listen block of ls in the tree, or null. */
static const ConfigNode *listen_node(ConfigFile *cf, const ListenSettings &ls)
{
	for (const ConfigNode *n = cf ? cf->items : nullptr; n; n = n->next)
		if (n->name && !strcmp(n->name, "listen") && n->line == ls.line && n->file &&
		    ls.file == n->file->filename)
			return n;
	return nullptr;
}

/* A file name as written and, when it was not absolute, the file it names: "tls/a.crt (/etc/quorvane/tls/a.crt)". */
static std::string written_and_resolved(const ConfigNode *item, const std::string &resolved)
{
	const std::string full = std::filesystem::absolute(resolved).lexically_normal().string();
	const std::string written = item && item->value ? item->value : resolved;
	return written == full ? full : written + " (" + full + ")";
}

/* Why a TLS listener cannot start, at the directive of the file at fault. */
static std::string tls_message(ConfigFile *cf, const ListenSettings &ls, TlsFault fault, const std::string &why)
{
	const ConfigNode *listen = listen_node(cf, ls);
	const std::string block_at = ls.file + ":" + std::to_string(ls.line) + ": ";
	if (fault == TlsFault::Library)
		return block_at + "TLS: " + why;
	const bool key = fault == TlsFault::KeyMissing || fault == TlsFault::Key || fault == TlsFault::Mismatch;
	const char *directive = key ? "tls-options::key" : "tls-options::certificate";
	const ConfigNode *item = listen ? last_item(listen->items, directive) : nullptr;
	const std::string &path = key ? ls.key : ls.certificate;
	std::string text =
	    (item ? where(item) : block_at) + "listen::" + directive + " " + written_and_resolved(item, path) + ": ";
	if (fault == TlsFault::Mismatch)
		return text + why + " " + std::filesystem::absolute(ls.certificate).lexically_normal().string();
	text += why;
	if (fault == TlsFault::CertificateMissing || fault == TlsFault::KeyMissing) {
		const std::string dir = std::filesystem::absolute(path).lexically_normal().parent_path().string();
		text += "; for a self-signed pair, " + cert_script_beside(own_binary()) + " " + dir + " makes " + dir +
		        "/server.crt and server.key";
	}
	return text;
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
		if (Module *m = module_load(name, g.module_dir, where(loadmodule_node(cf, name))))
			fresh.push_back(m);
	}
	std::string error;
	const ConfigNode *log_item = last_item(cf->items, "set::log-file");
	const ConfigNode *motd_item = last_item(cf->items, "set::motd");
	if (!s.log_file.empty() && !log_check_file(s.log_file, error))
		config_error("%sset::log-file %s: cannot open: %s", where(log_item).c_str(),
		             written_and_resolved(log_item, s.log_file).c_str(), error.c_str());
	std::vector<std::string> motd;
	if (!s.motd_file.empty() && !read_motd(s.motd_file, motd, error))
		config_warn("%sset::motd %s cannot be read: %s; clients get no message of the day",
		            where(motd_item).c_str(), written_and_resolved(motd_item, s.motd_file).c_str(),
		            error.c_str());
	for (ListenSettings &ls : s.listens) {
		HookErrors h = run_test_hooks(cf, ls);
		hooks.counted += h.counted;
		hooks.lines += h.lines;
		if (!ls.tls)
			continue;
		/* The reader has reported a listener without them. */
		if (ls.certificate.empty() || ls.key.empty())
			continue;
		TlsFault fault;
		SSL_CTX *ctx = tls_context(ls.certificate, ls.key, fault, error);
		if (!ctx)
			config_error("%s", tls_message(cf, ls, fault, error).c_str());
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
		c->password = cs.password;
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
		TlsFault fault;
		l->tls = tls_context(ls.certificate, ls.key, fault, error);
		if (!l->tls) {
			log_line(ULOG_ERROR, "listen", "TLS_CONTEXT_FAILED", tls_message(cf, ls, fault, error));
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

/* The test before has told of a file it could not read. */
static void load_motd(const std::string &file)
{
	std::string error;
	if (file.empty() || !read_motd(file, g.motd, error))
		g.motd.clear();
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
		if (module_init(m))
			module_log_loaded(m);
	const unsigned caps_before = irc_offered_caps();
	g.settings = s;
	irc_caps_changed(caps_before);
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

/* The last lines of a test: the count of errors as the checks count them, which an error of several lines (the
 * advice of a module) makes smaller than the count of error lines above. */
static void print_verdict(const std::string &shown, int errors)
{
	const int lines = config_error_count();
	if (lines > errors)
		fprintf(stderr, "quorvane: the %d error lines above are %d error(s): an error may take several lines\n",
		        lines, errors);
	fprintf(stderr, "quorvane: %s: %d error(s), %d warning(s)\n", shown.c_str(), errors, config_warning_count());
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
	if (!cf)
		errors = config_error_count();
	else if (test_only && !errors)
		errors += run_phase_untaken(cf, s, fresh);
	if (!cf || test_only || errors) {
		if (test_only)
			print_verdict(shown, errors);
		if (cf)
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

RehashOutcome server_rehash(const std::string &who)
{
	const std::string shown = config_path.empty() ? "the built-in configuration" : config_path;
	log_line(ULOG_WARNING, "config", "REHASH", "rehashing " + shown + ", asked by " + who);
	RehashOutcome out;
	config_collect_messages(&out.messages);
	ServerSettings s;
	std::vector<Module *> fresh;
	int errors = 0;
	ConfigFile *cf = read_and_test(config_path, s, fresh, errors);
	if (!cf || errors) {
		if (!cf)
			errors = config_error_count();
		out.verdict = shown + " has " + std::to_string(errors) + " error(s); the running configuration stays";
		log_line(ULOG_ERROR, "config", "REHASH_FAILED", out.verdict);
		config_collect_messages(nullptr);
		if (!cf)
			return out;
		discard_tested(cf, fresh);
		/* The test may have changed these; the running configuration's values come back. */
		non_utf8_nick_chars_in_use = g.settings.non_utf8_nick_chars_in_use;
		tempiConf = iConf;
		return out;
	}
	std::vector<std::string> failed;
	out.applied = true;
	if (config_apply(cf, s, fresh, failed)) {
		out.verdict = shown + " applied";
		log_line(ULOG_WARNING, "config", "REHASH_DONE", "configuration applied");
	} else {
		out.verdict = shown + " applied, but cannot listen on " + join(failed, ", ");
		log_line(ULOG_ERROR, "config", "REHASH_PARTIAL", "cannot listen on " + join(failed, ", "));
	}
	config_collect_messages(nullptr);
	config_free(cf);
	return out;
}

} // namespace qrvn
