// The directive table and its reader: the blocks and directives the server knows, read from a tree into settings.
#include "quorvane/capabilities.h"
#include "quorvane/config.h"
#include "quorvane/config_values.h"
#include "quorvane/proxy.h"
#include "quorvane/util/config_text.h"

#include <arpa/inet.h>
#include <string.h>

#include <tuple>
#include <variant>

namespace qrvn
{
namespace
{

/* The records that blocks fill. A block that opens a record of a new type adds the type here. */
template <class... R> struct RecordTypes {
	using Field = std::variant<std::string R::*..., int R::*..., unsigned int R::*..., bool R::*...,
	                           std::vector<std::string> R::*...>;
	using Open = std::tuple<R *...>; /* the record of each type that items go into now; null: none */
};
using Records =
    RecordTypes<ServerSettings, ClassSettings, ListenSettings, GatewaySettings, UpstreamSettings, OperSettings>;

struct Directive {
	const char *path; /* the block path and name, as messages name the directive */
	ValueParser parse;
	long long min; /* bounds of a number, or of the length of a text */
	long long max;
	const char *fallback; /* the default as written in a file; null: the record's own initial value */
	Records::Field field;
	std::span<const EnumName> names = {};
	bool repeatable = false; /* each occurrence adds to a list */
};

constexpr EnumName channelchars_names[] = {{"utf8", 0}, {"any", 1}, {"ascii", 2}};
/* The value is nonzero for a set whose characters are not all written the same in UTF-8. */
constexpr EnumName nickchar_set_names[] = {{"utf8", 0}, {"ascii", 0}, {"latin1", 1}};

constexpr EnumName log_level_names[] = {{"debug", ULOG_DEBUG},
                                        {"info", ULOG_INFO},
                                        {"warning", ULOG_WARNING},
                                        {"error", ULOG_ERROR},
                                        {"fatal", ULOG_FATAL}};
constexpr EnumName balance_names[] = {{"first", BALANCE_FIRST}, {"round-robin", BALANCE_ROUND_ROBIN}};

constexpr long long KIB = 1024;
constexpr long long GIB = KIB * KIB * KIB;
/* Longer paths than the kernel accepts are surely a typing error. */
constexpr long long MAX_PATH_TEXT = 4096;
constexpr long long MAX_SERVER_NAME = static_cast<long long>(SERVERLEN);
constexpr long long MAX_SERVER_INFO = 150;
constexpr long long MAX_CLASS_NAME = 32;
constexpr long long MAX_MODULE_NAME = 64;
constexpr long long MAX_GATEWAY_NAME = 32;
/* RFC 1035: a host name is at most 253 characters written out. */
constexpr long long MAX_HOST_NAME = 253;
/* WEBIRC's parameters share one line of 510 bytes with the client's host name and address. */
constexpr long long MAX_WEBIRC_WORD = 100;
/* Servers cut a username to about ten characters; a template's own text beyond this is surely a mistake. */
constexpr long long MAX_USERNAME_TEMPLATE = 32;
/* A real name shares the USER line of 510 bytes with the username and the client's other parameters. */
constexpr long long MAX_REALNAME_TEMPLATE = 100;
/* Beyond a thousand lines a second no upstream's flood control needs a gateway's help. */
constexpr long long MAX_THROTTLE = 1000;
/* The longest IPv6 address written out, with an IPv4 part: 45 characters. */
constexpr long long MAX_ADDRESS = 45;
/* A connect that takes longer than five minutes is no connect at all. */
constexpr long long MAX_CONNECT_TIMEOUT = 300;
constexpr long long MAX_OPER_NAME = 32;
/* A user@host mask: a user name and the longest host name, with room for wildcards. */
constexpr long long MAX_MASK = 128;
/* Far above the hash that quorvane --mkpasswd prints, which the value parser checks in full. */
constexpr long long MAX_PASSWORD_HASH = 256;
/* The longest IPv6 address written out, a slash and a prefix length. */
constexpr long long MAX_CIDR = 49;
/* The URL is sent in a Location header whose response must fit any browser's header limits. */
constexpr long long MAX_URL = 1024;

/* To add a directive, add a row: its path ("block::sub::name"), the parser of its kind of value (config_values.h),
 * its bounds, its default as written in a file, and the member of the record of its block that it sets. A block
 * must be in the block table below; a new record type goes into Records above and its settings into config.h. */
const Directive directives[] = {
    {"me::name", parse_server_name, 1, MAX_SERVER_NAME, "irc.example.test", &ServerSettings::me_name},
    {"me::info", parse_text, 1, MAX_SERVER_INFO, "Quorvane IRC server", &ServerSettings::me_info},
    {"class::sendq", parse_size, KIB, GIB, "3000000", &ClassSettings::sendq},
    {"class::recvq", parse_size, 512, GIB, "8000", &ClassSettings::recvq},
    {"class::pingfreq", parse_integer, 1, 86400, "90", &ClassSettings::pingfreq},
    {"class::flood-control", parse_yes_no, 0, 1, "yes", &ClassSettings::flood_control},
    {"class::maxperip", parse_integer, 0, 65535, "0", &ClassSettings::maxperip},
    {"class::maxclients", parse_integer, 0, 1000000, "0", &ClassSettings::maxclients},
    {"class::password", parse_password_hash, 1, MAX_PASSWORD_HASH, nullptr, &ClassSettings::password},
    {"listen::ip", parse_address, 1, 64, "*", &ListenSettings::ip},
    {"listen::port", parse_integer, 1, 65535, nullptr, &ListenSettings::port},
    {"listen::class", parse_text, 1, MAX_CLASS_NAME, "clients", &ListenSettings::class_name},
    {"listen::options::tls", parse_flag, 0, 1, nullptr, &ListenSettings::tls},
    {"listen::tls-options::certificate", parse_text, 1, MAX_PATH_TEXT, nullptr, &ListenSettings::certificate},
    {"listen::tls-options::key", parse_text, 1, MAX_PATH_TEXT, nullptr, &ListenSettings::key},
    {"listen::gateway", parse_text, 1, MAX_GATEWAY_NAME, nullptr, &ListenSettings::gateway},
    {"listen::password", parse_password_hash, 1, MAX_PASSWORD_HASH, nullptr, &ListenSettings::password},
    {"listen::options::proxy-protocol::from", parse_cidr, 1, MAX_CIDR, nullptr, &ListenSettings::proxy_from, {}, true},
    {"gateway::upstream::host", parse_host, 1, MAX_HOST_NAME, nullptr, &UpstreamSettings::host},
    {"gateway::upstream::port", parse_integer, 1, 65535, nullptr, &UpstreamSettings::port},
    {"gateway::upstream::tls", parse_flag, 0, 1, nullptr, &UpstreamSettings::tls},
    {"gateway::upstream::password", parse_word, 1, MAX_WEBIRC_WORD, nullptr, &UpstreamSettings::password},
    {"gateway::upstream::bind", parse_ip, 1, MAX_ADDRESS, nullptr, &UpstreamSettings::bind},
    {"gateway::webirc-password", parse_word, 1, MAX_WEBIRC_WORD, nullptr, &GatewaySettings::webirc_password},
    {"gateway::webirc-gateway", parse_word, 1, MAX_WEBIRC_WORD, "quorvane", &GatewaySettings::webirc_gateway},
    {"gateway::connect-timeout", parse_integer, 1, MAX_CONNECT_TIMEOUT, "10", &GatewaySettings::connect_timeout},
    {"gateway::balance", parse_enum, 0, 1, "first", &GatewaySettings::balance, balance_names},
    {"gateway::verify-certificate", parse_yes_no, 0, 1, "yes", &GatewaySettings::verify_certificate},
    {"gateway::username", parse_username_template, 1, MAX_USERNAME_TEMPLATE, nullptr, &GatewaySettings::username},
    {"gateway::realname", parse_realname_template, 1, MAX_REALNAME_TEMPLATE, nullptr, &GatewaySettings::realname},
    {"gateway::throttle", parse_integer, 1, MAX_THROTTLE, nullptr, &GatewaySettings::throttle},
    {"set::allowed-nickchars", parse_charset_list, 1, 256, nullptr, &ServerSettings::nickchar_sets, nickchar_set_names},
    {"set::allowed-channelchars", parse_enum, 0, 2, "utf8", &ServerSettings::allowed_channelchars, channelchars_names},
    {"set::disabled-capabilities", parse_capability_list, 1, 1024, nullptr, &ServerSettings::disabled_capabilities,
     CAPABILITIES},
    {"set::dns-lookups", parse_yes_no, 0, 1, "yes", &ServerSettings::dns_lookups},
    {"set::registration-timeout", parse_integer, 1, 3600, "60", &ServerSettings::registration_timeout},
    {"set::webredir-url", parse_url, 1, MAX_URL, nullptr, &ServerSettings::webredir_url},
    {"set::web-client", parse_yes_no, 0, 1, "no", &ServerSettings::web_client},
    {"set::log-file", parse_text, 1, MAX_PATH_TEXT, nullptr, &ServerSettings::log_file},
    {"set::log-level", parse_enum, 0, 0, "info", &ServerSettings::log_level, log_level_names},
    {"set::motd", parse_text, 1, MAX_PATH_TEXT, nullptr, &ServerSettings::motd_file},
    {"set::maxchannels", parse_integer, 1, 1000, "20", &ServerSettings::maxchannels},
    {"set::output-hold", parse_integer, 0, 10000, "0", &ServerSettings::output_hold},
    {"oper::password", parse_password_hash, 1, MAX_PASSWORD_HASH, nullptr, &OperSettings::password},
    {"oper::mask", parse_user_host_mask, 1, MAX_MASK, nullptr, &OperSettings::masks, {}, true},
    {"oper::allow::kill", parse_flag, 0, 1, nullptr, &OperSettings::can_kill},
    {"oper::allow::rehash", parse_flag, 0, 1, nullptr, &OperSettings::can_rehash},
    {"oper::allow::die", parse_flag, 0, 1, nullptr, &OperSettings::can_die},
    {"loadmodule", parse_module_name, 1, MAX_MODULE_NAME, nullptr, &ServerSettings::modules, {}, true},
};

struct Reader {
	ServerSettings &out;
	Records::Open open{};
	int errors = 0;
	std::vector<const ConfigNode *> named; /* the named blocks the file has, for duplicates */
};

/* Makes the record that a block's items go into, set to the defaults, and sets it open in the reader. */
using OpenRecord = void (*)(Reader &r, const ConfigNode *node);

struct Block {
	const char *path;
	OpenRecord open = nullptr; /* null: the items go into the record open around the block */
	long long max_name = 0;    /* nonzero: the block takes a name of at most this length, unique among its kind */
};

void open_class(Reader &r, const ConfigNode *node);
void open_listen(Reader &r, const ConfigNode *node);
void open_gateway(Reader &r, const ConfigNode *node);
void open_upstream(Reader &r, const ConfigNode *node);
void open_oper(Reader &r, const ConfigNode *node);
void open_proxy_protocol(Reader &r, const ConfigNode *node);

/* To add a block, add a row. A block whose items fill a record of their own (a block written more than once, such
 * as listen, or a named one, as class NAME) has an open function making that record; a sub-block written several
 * times inside another (upstream inside gateway NAME) opens its record in the same way from the enclosing one. A
 * sub-block whose mere presence counts (proxy-protocol) has one that notes it in the enclosing record. */
const Block blocks[] = {
    {"me"},
    {"class", open_class, MAX_CLASS_NAME},
    {"listen", open_listen},
    {"listen::options"},
    {"listen::options::proxy-protocol", open_proxy_protocol},
    {"listen::tls-options"},
    {"set"},
    {"gateway", open_gateway, MAX_GATEWAY_NAME},
    {"gateway::upstream", open_upstream},
    {"oper", open_oper, MAX_OPER_NAME},
    {"oper::allow"},
};

const Directive *find_directive(const std::string &path)
{
	for (const Directive &d : directives)
		if (path == d.path)
			return &d;
	return nullptr;
}

const Block *find_block(const std::string &path)
{
	for (const Block &b : blocks)
		if (path == b.path)
			return &b;
	return nullptr;
}

ValueRule rule_of(const Directive &d)
{
	return {d.path, d.min, d.max, d.names};
}

void error_at(Reader &r, const char *file, int line, const std::string &message)
{
	config_error("%s:%i: %s", file, line, message.c_str());
	r.errors++;
}

void error_at(Reader &r, const ConfigNode *node, const std::string &message)
{
	error_at(r, node->file->filename, node->line, message);
}

void assign(std::string &dst, const Value &v, bool)
{
	dst = v.text;
}

void assign(int &dst, const Value &v, bool)
{
	dst = static_cast<int>(v.number);
}

void assign(unsigned int &dst, const Value &v, bool)
{
	dst = static_cast<unsigned int>(v.number);
}

void assign(bool &dst, const Value &v, bool)
{
	dst = v.number != 0;
}

void assign(std::vector<std::string> &dst, const Value &v, bool repeatable)
{
	if (repeatable) {
		dst.push_back(v.text);
		return;
	}
	dst = v.list;
}

void store(Reader &r, const Directive &d, const Value &v)
{
	std::visit(
	    [&]<class R, class T>(T R::*member) {
		    R *rec = std::get<R *>(r.open);
		    if (rec)
			    assign(rec->*member, v, d.repeatable);
	    },
	    d.field);
}

void apply_defaults(Reader &r, const std::string &block)
{
	std::string prefix = block + "::";
	for (const Directive &d : directives) {
		if (!d.fallback || std::string_view(d.path).substr(0, prefix.size()) != prefix)
			continue;
		Value v;
		d.parse(rule_of(d), d.fallback, v);
		store(r, d, v);
	}
}

void open_class(Reader &r, const ConfigNode *node)
{
	ClassSettings *cls = nullptr;
	for (ClassSettings &c : r.out.classes)
		if (c.name == node->value)
			cls = &c;
	if (!cls)
		cls = &r.out.classes.emplace_back();
	*cls = ClassSettings{};
	cls->name = node->value;
	std::get<ClassSettings *>(r.open) = cls;
	apply_defaults(r, "class");
}

/* Opens rec, the new record of the block at node, with the block's place in the file and its defaults. */
template <class R> void open_at(Reader &r, R &rec, const ConfigNode *node, const char *block)
{
	rec.file = node->file->filename;
	rec.line = node->line;
	std::get<R *>(r.open) = &rec;
	apply_defaults(r, block);
}

void open_listen(Reader &r, const ConfigNode *node)
{
	open_at(r, r.out.listens.emplace_back(), node, "listen");
}

void open_proxy_protocol(Reader &r, const ConfigNode *node)
{
	std::get<ListenSettings *>(r.open)->proxy_line = node->line;
}

void open_gateway(Reader &r, const ConfigNode *node)
{
	GatewaySettings &gw = r.out.gateways.emplace_back();
	gw.name = node->value;
	open_at(r, gw, node, "gateway");
}

void open_upstream(Reader &r, const ConfigNode *node)
{
	open_at(r, std::get<GatewaySettings *>(r.open)->upstreams.emplace_back(), node, "gateway::upstream");
}

void open_oper(Reader &r, const ConfigNode *node)
{
	OperSettings &o = r.out.opers.emplace_back();
	o.name = node->value;
	open_at(r, o, node, "oper");
}

std::string block_of(const std::string &path)
{
	size_t cut = path.rfind("::");
	return cut == std::string::npos ? "" : path.substr(0, cut);
}

void read_items(Reader &r, const std::string &path, ConfigNode *items);

void read_directive(Reader &r, const Directive &d, ConfigNode *item)
{
	const char *file = item->file->filename;
	if (item->items) {
		error_at(r, item, std::string(d.path) + " is a directive, not a block");
		return;
	}
	if (d.parse != parse_flag && (!item->value || !*item->value)) {
		config_error_empty(file, item->line, block_of(d.path).c_str(), item->name);
		r.errors++;
		return;
	}
	Value v;
	std::string why = d.parse(rule_of(d), item->value, v);
	if (!why.empty()) {
		error_at(r, item, why);
		return;
	}
	if (d.parse == parse_module_name) {
		for (const std::string &m : r.out.modules) {
			if (m != v.text)
				continue;
			config_warn("%s:%i: module '%s' is already loaded; this loadmodule is ignored", file,
			            item->line, item->value);
			return;
		}
	}
	store(r, d, v);
}

/* Whether the block's name is there, short enough and not taken by another block of its kind. */
bool check_name(Reader &r, const Block &b, const ConfigNode *node)
{
	const std::string path = b.path;
	if (!node->value || !*node->value) {
		error_at(r, node, path + " needs a name: " + path + " NAME { ... }");
		return false;
	}
	if (static_cast<long long>(strlen(node->value)) > b.max_name) {
		error_at(r, node,
		         path + " name '" + node->value + "' is too long (at most " + std::to_string(b.max_name) +
		             " characters)");
		return false;
	}
	for (const ConfigNode *other : r.named) {
		if (strcmp(other->name, node->name) != 0 || strcmp(other->value, node->value) != 0)
			continue;
		error_at(r, node,
		         path + " '" + node->value + "' is already defined at " + other->file->filename + ":" +
		             std::to_string(other->line));
		return false;
	}
	r.named.push_back(node);
	return true;
}

void read_block(Reader &r, const Block &b, ConfigNode *node)
{
	if (b.max_name && !check_name(r, b, node))
		return;
	if (!b.max_name && node->value) {
		error_at(r, node, std::string(b.path) + " takes no value (not '" + node->value + "')");
		return;
	}
	const Records::Open around = r.open;
	if (b.open)
		b.open(r, node);
	read_items(r, b.path, node->items);
	r.open = around;
}

void warn_if_repeated(const std::vector<const ConfigNode *> &seen, const Directive &d, const ConfigNode *item)
{
	if (d.repeatable)
		return;
	for (const ConfigNode *earlier : seen) {
		if (strcmp(earlier->name, item->name) != 0)
			continue;
		config_warn("%s:%i: %s is given again (first at line %i); the last one counts", item->file->filename,
		            item->line, d.path, earlier->line);
		return;
	}
}

/* The names known inside the block at path: its directives and its blocks. */
std::vector<std::string> names_in(const std::string &path)
{
	std::vector<std::string> names;
	const size_t skip = path.empty() ? 0 : path.size() + 2;
	for (const Directive &d : directives)
		if (block_of(d.path) == path)
			names.emplace_back(d.path + skip);
	for (const Block &b : blocks)
		if (block_of(b.path) == path)
			names.emplace_back(b.path + skip);
	return names;
}

void report_unknown(Reader &r, const ConfigNode *item, const std::string &path, const std::string &item_path)
{
	std::string message = std::string("unknown ") + (item->items ? "block" : "directive") + " '" + item_path + "'";
	std::string near = nearest_name(item->name, names_in(path));
	if (!near.empty())
		message += "; did you mean '" + near + "'?";
	error_at(r, item, message);
}

void read_items(Reader &r, const std::string &path, ConfigNode *items)
{
	std::vector<const ConfigNode *> seen;
	for (ConfigNode *item = items; item; item = item->next) {
		std::string item_path = path.empty() ? item->name : path + "::" + item->name;
		/* "::" joins the names of nested items; inside one name it would reach into another block. */
		if (strstr(item->name, "::")) {
			report_unknown(r, item, path, item_path);
			continue;
		}
		if (const Directive *d = find_directive(item_path)) {
			warn_if_repeated(seen, *d, item);
			seen.push_back(item);
			read_directive(r, *d, item);
			continue;
		}
		if (const Block *b = find_block(item_path)) {
			read_block(r, *b, item);
			continue;
		}
		/* Options of a listener that modules may claim through their configuration hooks. */
		if (path == "listen::options" || (path == "listen" && item->items)) {
			std::get<ListenSettings *>(r.open)->module_items.push_back(item);
			continue;
		}
		report_unknown(r, item, path, item_path);
	}
}

const ClassSettings *find_class(const ServerSettings &s, const std::string &name)
{
	for (const ClassSettings &c : s.classes)
		if (c.name == name)
			return &c;
	return nullptr;
}

/* How a listener's address takes its port, as listener.cpp binds it: "*" is one dual-stack socket on every IPv4
 * and IPv6 address, "::" an IPv6-only socket on every IPv6 address, 0.0.0.0 every IPv4 address. */
struct BoundAddress {
	bool dual = false;  /* "*" */
	bool every = false; /* every address of its family */
	int family = AF_INET;
	unsigned char bytes[16] = {};
};

BoundAddress bound_address(const std::string &ip)
{
	BoundAddress b;
	if (ip == "*") {
		b.dual = b.every = true;
		b.family = AF_INET6;
		return b;
	}
	b.family = ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
	inet_pton(b.family, ip.c_str(), b.bytes);
	const size_t size = b.family == AF_INET6 ? 16 : 4;
	b.every = true;
	for (size_t i = 0; i < size; i++)
		b.every &= b.bytes[i] == 0;
	return b;
}

/* Why two listeners on one port cannot both bind it; "" when they can. */
std::string clash_reason(const std::string &ip_a, const std::string &ip_b)
{
	const BoundAddress a = bound_address(ip_a), b = bound_address(ip_b);
	if (a.dual || b.dual)
		return "'*' takes the port on every IPv4 and IPv6 address";
	if (a.family != b.family)
		return "";
	const char *every = a.family == AF_INET6 ? "'::' takes the port on every IPv6 address"
	                                         : "'0.0.0.0' takes the port on every IPv4 address";
	if (a.every || b.every)
		return every;
	if (memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0)
		return "both are the same address";
	return "";
}

/* Warns of a proxy-protocol block that trusts no balancer, or any peer at all. */
void check_proxy_protocol(const ListenSettings &l)
{
	if (!l.proxy_line)
		return;
	const char *file = l.file.c_str();
	if (l.proxy_from.empty()) {
		config_warn(
		    "%s:%i: listen on port %i has proxy-protocol without a from: it trusts no balancer and reads "
		    "no PROXY header; name each balancer: proxy-protocol { from 10.0.0.5; }",
		    file, l.proxy_line, l.port);
		return;
	}
	for (const std::string &from : l.proxy_from) {
		const char *everyone = proxy_cidr_everyone(from);
		if (!everyone)
			continue;
		config_warn("%s:%i: listen on port %i trusts %s with proxy-protocol::from %s: any client that connects "
		            "can give itself any address in a PROXY header; name only the balancers",
		            file, l.proxy_line, l.port, everyone, from.c_str());
	}
}

void check_listens(Reader &r)
{
	const std::vector<ListenSettings> &listens = r.out.listens;
	for (size_t i = 0; i < listens.size(); i++) {
		const ListenSettings &l = listens[i];
		const char *file = l.file.c_str();
		if (l.port == 0) {
			error_at(r, file, l.line, "listen block without a port: listen { ip *; port 6667; }");
			continue;
		}
		if (!find_class(r.out, l.class_name))
			error_at(r, file, l.line, "listen::class '" + l.class_name + "' names no class");
		if (l.tls && (l.certificate.empty() || l.key.empty()))
			error_at(r, file, l.line,
			         "TLS listen on port " + std::to_string(l.port) +
			             " needs listen::tls-options::certificate and listen::tls-options::key");
		if (!l.tls && (!l.certificate.empty() || !l.key.empty()))
			config_warn("%s:%i: listen on port %i has tls-options but no options { tls; }: it is plain",
			            file, l.line, l.port);
		check_proxy_protocol(l);
		for (size_t j = 0; j < i; j++) {
			const ListenSettings &earlier = listens[j];
			if (earlier.port != l.port)
				continue;
			const std::string at = earlier.file + ":" + std::to_string(earlier.line);
			if (earlier.ip == l.ip) {
				error_at(r, file, l.line,
				         "listen on " + l.ip + " port " + std::to_string(l.port) +
				             " is already defined at " + at);
				break;
			}
			const std::string why = clash_reason(earlier.ip, l.ip);
			if (why.empty())
				continue;
			error_at(r, file, l.line,
			         "listen on " + l.ip + " port " + std::to_string(l.port) +
			             " clashes with the listen on " + earlier.ip + " port " + std::to_string(l.port) +
			             " at " + at + ": " + why + "; give one of them another port");
			break;
		}
	}
}

const GatewaySettings *find_gateway(const ServerSettings &s, const std::string &name)
{
	for (const GatewaySettings &gw : s.gateways)
		if (gw.name == name)
			return &gw;
	return nullptr;
}

void check_gateways(Reader &r)
{
	for (const GatewaySettings &gw : r.out.gateways) {
		if (gw.upstreams.empty())
			error_at(r, gw.file.c_str(), gw.line,
			         "gateway '" + gw.name +
			             "' has no upstream: gateway NAME { upstream { host irc.example.net; port "
			             "6667; } }");
		for (const UpstreamSettings &up : gw.upstreams)
			if (up.host.empty() || up.port == 0)
				error_at(r, up.file.c_str(), up.line,
				         "gateway '" + gw.name + "' has an upstream without " +
				             (up.host.empty() ? "a host" : "a port") +
				             ": upstream { host irc.example.net; port 6667; }");
	}
	for (const ListenSettings &l : r.out.listens)
		if (!l.gateway.empty() && !find_gateway(r.out, l.gateway))
			error_at(r, l.file.c_str(), l.line, "listen::gateway '" + l.gateway + "' names no gateway");
}

/* Whether the block at file:line of the tree has an item called name: one whose value was refused is reported. */
bool block_has_item(const ConfigFile *cf, const std::string &file, int line, const char *name)
{
	for (const ConfigNode *n = cf ? cf->items : nullptr; n; n = n->next) {
		if (n->line != line || !n->file || file != n->file->filename)
			continue;
		for (const ConfigNode *item = n->items; item; item = item->next)
			if (item->name && !strcmp(item->name, name))
				return true;
	}
	return false;
}

void check_opers(Reader &r, const ConfigFile *cf)
{
	for (const OperSettings &o : r.out.opers)
		if (o.password.empty() && !block_has_item(cf, o.file, o.line, "password"))
			error_at(r, o.file.c_str(), o.line,
			         "oper '" + o.name + "' needs a password: oper " + o.name +
			             " { password \"HASH\"; } with a HASH printed by quorvane --mkpasswd");
}

} // namespace

int config_read_settings(ConfigFile *cf, ServerSettings &out)
{
	out = ServerSettings{};
	Reader r{out, {}, 0, {}};
	std::get<ServerSettings *>(r.open) = &out;
	apply_defaults(r, "me");
	apply_defaults(r, "set");
	ClassSettings &clients = out.classes.emplace_back();
	clients.name = "clients";
	std::get<ClassSettings *>(r.open) = &clients;
	apply_defaults(r, "class");
	std::get<ClassSettings *>(r.open) = nullptr;

	if (cf)
		read_items(r, "", cf->items);
	check_listens(r);
	check_gateways(r);
	check_opers(r, cf);

	const Directive *nickchars = find_directive("set::allowed-nickchars");
	out.non_utf8_nick_chars_in_use = 0;
	for (const std::string &set : out.nickchar_sets) {
		const EnumName *n = find_name(nickchars->names, set);
		if (n && n->value)
			out.non_utf8_nick_chars_in_use = 1;
	}
	return r.errors;
}

std::vector<DirectiveReference> config_reference()
{
	std::vector<DirectiveReference> rows;
	for (const Directive &d : directives) {
		KindText k = kind_text(d.parse, rule_of(d));
		rows.push_back({d.path, k.kind, k.range, d.fallback ? d.fallback : "", d.repeatable});
	}
	return rows;
}

std::vector<std::string> config_block_paths()
{
	std::vector<std::string> paths;
	for (const Block &b : blocks)
		paths.emplace_back(b.path);
	return paths;
}

} // namespace qrvn
