// The configuration: the file parser into ConfigNode trees, the directive table, and the configuration messages.
#include "quorvane/config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <span>
#include <type_traits>
#include <variant>

namespace qrvn
{
namespace
{

// Turns configuration text into settings in two stages. The lexer and parse_into build a
// ConfigNode tree; read_items then walks it, looks up each item's path in the directive table, and
// has parse_value check the text and store write it into the server, class or listen record being
// filled. Defaults are stored first along the same route, so values from the file replace them,
// and check_listens runs last because it compares blocks with each other. Errors and warnings from
// both stages go through config_error and config_warn, which share the two counters and the sink
// below.
int error_count;
int warning_count;
// While this is unset, emit writes to stderr instead.
ConfigMessageSink message_sink;

// Formats in two passes: the first only measures, the second writes into a string of exactly that
// size.
std::string vformat(const char *format, va_list ap)
{
	// A va_list can be walked only once, so the measuring pass uses a copy and leaves ap for the
	// real one.
	va_list copy;
	va_copy(copy, ap);
	int n = vsnprintf(nullptr, 0, format, copy);
	va_end(copy);
	// A format that cannot be rendered is returned raw, so the message still says something.
	if (n < 0)
		return format;
	std::string out(static_cast<size_t>(n), '\0');
	// The extra byte is for the terminating NUL, which lands on the string's own terminator.
	// Without it the last character would be cut off.
	vsnprintf(out.data(), out.size() + 1, format, ap);
	return out;
}

// A sink gets the line without a newline; only the stderr path adds one.
void emit(const char *level, const std::string &text)
{
	std::string line = std::string("[") + level + "] " + text;
	if (message_sink) {
		message_sink(line);
		return;
	}
	fprintf(stderr, "%s\n", line.c_str());
}

enum class TokenType { Word, Quoted, Open, Close, Semicolon, End, Error };

// The line is where the token starts, which for quoted text is the line of the opening quote.
struct Token {
	TokenType type;
	std::string text;
	int line;
};

// The text is a view, so the caller's buffer must outlive the lexer. pos never passes text.size(),
// which the substr calls rely on, and line must be advanced for every newline that pos moves over.
struct Lexer {
	const char *filename;
	std::string_view text;
	size_t pos = 0;
	int line = 1;
};

// Near the end of the text the substring comes out shorter than what and simply compares unequal,
// so callers need no length check.
bool at(const Lexer &lx, std::string_view what)
{
	return lx.text.substr(lx.pos, what.size()) == what;
}

bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

/* Comments start only where a token could start, so that a bare URL such as http://host/#x stays whole. */
bool skip_space_and_comments(Lexer &lx)
{
	while (lx.pos < lx.text.size()) {
		char c = lx.text[lx.pos];
		if (c == '\n') {
			lx.line++;
			lx.pos++;
			continue;
		}
		if (is_space(c)) {
			lx.pos++;
			continue;
		}
		if (c == '#' || at(lx, "//")) {
			// Stops on the newline rather than behind it, so that the next turn of the loop counts
			// the line.
			size_t end = lx.text.find('\n', lx.pos);
			lx.pos = end == std::string_view::npos ? lx.text.size() : end;
			continue;
		}
		if (!at(lx, "/*"))
			return true;
		// The search starts behind the opening two characters, so their star cannot also serve as
		// the star of the closing mark.
		size_t end = lx.text.find("*/", lx.pos + 2);
		if (end == std::string_view::npos) {
			// lx.line has not moved yet, so the message names the line where the comment opens.
			config_error("%s:%i: unterminated comment", lx.filename, lx.line);
			return false;
		}
		// The jump to the end of the comment bypasses the newline case above, so its lines are
		// counted here.
		for (size_t i = lx.pos; i < end; i++)
			if (lx.text[i] == '\n')
				lx.line++;
		lx.pos = end + 2;
	}
	return true;
}

/* A quoted text ends at its line's end: a forgotten quote is then reported where it was forgotten
 * instead of swallowing the rest of the file. */
Token read_quoted(Lexer &lx)
{
	int start = lx.line;
	std::string out;
	// pos is on the opening quote on entry, and the first step moves past it.
	for (lx.pos++; lx.pos < lx.text.size() && lx.text[lx.pos] != '\n'; lx.pos++) {
		char c = lx.text[lx.pos];
		if (c == '"') {
			lx.pos++;
			return {TokenType::Quoted, out, start};
		}
		bool escape = c == '\\' && lx.pos + 1 < lx.text.size() &&
		              (lx.text[lx.pos + 1] == '"' || lx.text[lx.pos + 1] == '\\');
		if (escape)
			c = lx.text[++lx.pos];
		out += c;
	}
	config_error("%s:%i: unterminated quoted text", lx.filename, start);
	return {TokenType::Error, "", start};
}

// An Error token has been reported by the time it is returned, so callers only need to stop.
// Braces and semicolons end a word even without a space before them: "port 6667;" gives two words
// and a semicolon.
Token next_token(Lexer &lx)
{
	if (!skip_space_and_comments(lx))
		return {TokenType::Error, "", lx.line};
	if (lx.pos == lx.text.size())
		return {TokenType::End, "", lx.line};
	char c = lx.text[lx.pos];
	switch (c) {
	case '{':
		lx.pos++;
		return {TokenType::Open, "{", lx.line};
	case '}':
		lx.pos++;
		return {TokenType::Close, "}", lx.line};
	case ';':
		lx.pos++;
		return {TokenType::Semicolon, ";", lx.line};
	case '"':
		return read_quoted(lx);
	default:
		break;
	}
	size_t start = lx.pos;
	// The first character is neither a space nor a delimiter, so a word holds at least one
	// character. '#' and "//" do not end it.
	while (lx.pos < lx.text.size()) {
		c = lx.text[lx.pos];
		if (is_space(c) || c == '{' || c == '}' || c == ';' || c == '"')
			break;
		lx.pos++;
	}
	return {TokenType::Word, std::string(lx.text.substr(start, lx.pos - start)), lx.line};
}

// value, items and next are not set here but are later read as null when absent, so the memory has
// to arrive zeroed. The strings are copies owned by the node and released by free_nodes.
ConfigNode *new_node(ConfigFile *cf, const Token &name)
{
	ConfigNode *node = static_cast<ConfigNode *>(safe_alloc(sizeof(ConfigNode)));
	node->name = our_strdup(name.text.c_str());
	node->file = cf;
	node->line = name.line;
	return node;
}

/* Iterative, so that a file of deeply nested blocks cannot exhaust the stack. */
bool parse_into(ConfigFile *cf, std::string_view text)
{
	const char *fn = cf->filename;
	// Names and values are stored as C strings, so a NUL would silently cut one short.
	size_t nul = text.find('\0');
	if (nul != std::string_view::npos) {
		int line = 1;
		for (size_t i = 0; i < nul; i++)
			if (text[i] == '\n')
				line++;
		config_error("%s:%i: NUL byte in the file", fn, line);
		return false;
	}

	// A block whose '}' is still to come, with the link where its next sibling goes once it
	// closes.
	struct OpenBlock {
		ConfigNode *block;
		ConfigNode **parent_tail;
	};
	std::vector<OpenBlock> open;
	// tail is the link that the next node is written to. For "me { name a; } set { }" it moves
	// from cf->items to me's next, into me's items at '{', and back to me's next at '}', which is
	// where set is attached.
	ConfigNode **tail = &cf->items;
	Lexer lx{fn, text};
	for (;;) {
		Token tok = next_token(lx);
		switch (tok.type) {
		case TokenType::Error:
			return false;
		case TokenType::End:
			if (!open.empty()) {
				// Names the innermost open block, at the line where it began.
				config_error("%s:%i: block '%s' is not closed at end of file", fn,
				             open.back().block->line, open.back().block->name);
				return false;
			}
			return true;
		case TokenType::Semicolon:
			/* Empty statements, as the ';' after a block's '}'. */
			continue;
		case TokenType::Close:
			if (open.empty()) {
				config_error("%s:%i: unexpected '}'", fn, tok.line);
				return false;
			}
			// Goes back to the link behind the closed block, so that what follows becomes its
			// sibling and not its child.
			tail = open.back().parent_tail;
			open.pop_back();
			continue;
		case TokenType::Open:
			config_error("%s:%i: unexpected '{' without a block name before it", fn, tok.line);
			return false;
		case TokenType::Quoted:
			config_error("%s:%i: expected a directive name, found quoted text \"%s\"", fn, tok.line,
			             tok.text.c_str());
			return false;
		case TokenType::Word:
			break;
		}

		ConfigNode *node = new_node(cf, tok);
		*tail = node;
		tail = &node->next;
		int last_line = tok.line;
		Token after = next_token(lx);
		// At most one value may follow a name; a second word falls through to the missing ';'
		// error.
		if (after.type == TokenType::Word || after.type == TokenType::Quoted) {
			node->value = our_strdup(after.text.c_str());
			last_line = after.line;
			after = next_token(lx);
		}
		if (after.type == TokenType::Error)
			return false;
		if (after.type == TokenType::Semicolon)
			continue;
		if (after.type == TokenType::Open) {
			// tail already points at this node's next, which is exactly what has to be restored at
			// the '}'.
			open.push_back({node, tail});
			tail = &node->items;
			continue;
		}
		config_error("%s:%i: missing ';' after '%s'", fn, last_line, node->name);
		return false;
	}
}

// Selects the check in parse_value and which part of Value carries the result.
enum class Kind {
	Text,        /* any text; the bounds are its length */
	ServerName,  /* a host name with at least one dot */
	Integer,     /* decimal digits */
	Size,        /* bytes, with an optional k, m or g suffix for powers of 1024 */
	YesNo,       /* yes or no */
	Enum,        /* one of the listed names */
	Address,     /* "*" or an IPv4 or IPv6 address */
	Port,        /* a TCP port */
	Url,         /* an http or https URL */
	CharsetList, /* listed names separated by spaces or commas */
	ModuleName,  /* the name of a module file in the module directory */
	Flag,        /* written without a value */
};

struct EnumName {
	const char *name;
	int value;
};

constexpr EnumName channelchars_names[] = {{"utf8", 0}, {"any", 1}, {"ascii", 2}};
/* The value is nonzero for a set whose characters are not all written the same in UTF-8. */
constexpr EnumName nickchar_set_names[] = {{"utf8", 0}, {"ascii", 0}, {"latin1", 1}};

using Field = std::variant<std::string ServerSettings::*, int ServerSettings::*, bool ServerSettings::*,
                           std::vector<std::string> ServerSettings::*, std::string ClassSettings::*,
                           unsigned int ClassSettings::*, int ClassSettings::*, bool ClassSettings::*,
                           std::string ListenSettings::*, int ListenSettings::*, bool ListenSettings::*>;

struct Directive {
	const char *path; /* the block path and name, as messages name the directive */
	Kind kind;
	long long min; /* bounds of a number, or of the length of a text */
	long long max;
	const char *fallback; /* the default as written in a file; null: the record's own initial value */
	// The pointer's type does two jobs: its class picks the record to write to, and its member
	// type picks the assign overload.
	Field field;
	// The accepted words, for the Enum and CharsetList kinds.
	std::span<const EnumName> names = {};
	bool repeatable = false; /* each occurrence adds to a list */
};

constexpr long long KIB = 1024;
constexpr long long GIB = KIB * KIB * KIB;
/* Longer paths than the kernel accepts are surely a typing error. */
constexpr long long MAX_PATH_TEXT = 4096;
/* The longest host name that IRC allows a server. */
constexpr long long MAX_SERVER_NAME = 63;
constexpr long long MAX_SERVER_INFO = 150;
constexpr long long MAX_CLASS_NAME = 32;
constexpr long long MAX_MODULE_NAME = 64;
/* The URL is sent in a Location header whose response must fit any browser's header limits. */
constexpr long long MAX_URL = 1024;

// Paths are matched exactly. Each block in front of a directive's last name must also stand in
// blocks, or read_items never descends to it: listen::options::tls needs both "listen" and
// "listen::options" there.
const Directive directives[] = {
    {"me::name", Kind::ServerName, 1, MAX_SERVER_NAME, "irc.example.test", &ServerSettings::me_name},
    {"me::info", Kind::Text, 1, MAX_SERVER_INFO, "Quorvane IRC server", &ServerSettings::me_info},
    {"class::sendq", Kind::Size, KIB, GIB, "3000000", &ClassSettings::sendq},
    {"class::recvq", Kind::Size, 512, GIB, "8000", &ClassSettings::recvq},
    {"class::pingfreq", Kind::Integer, 1, 86400, "90", &ClassSettings::pingfreq},
    {"class::flood-control", Kind::YesNo, 0, 1, "yes", &ClassSettings::flood_control},
    {"listen::ip", Kind::Address, 1, 64, "*", &ListenSettings::ip},
    {"listen::port", Kind::Port, 1, 65535, nullptr, &ListenSettings::port},
    {"listen::class", Kind::Text, 1, MAX_CLASS_NAME, "clients", &ListenSettings::class_name},
    {"listen::options::tls", Kind::Flag, 0, 1, nullptr, &ListenSettings::tls},
    {"listen::tls-options::certificate", Kind::Text, 1, MAX_PATH_TEXT, nullptr, &ListenSettings::certificate},
    {"listen::tls-options::key", Kind::Text, 1, MAX_PATH_TEXT, nullptr, &ListenSettings::key},
    {"set::allowed-nickchars", Kind::CharsetList, 1, 256, nullptr, &ServerSettings::nickchar_sets, nickchar_set_names},
    {"set::allowed-channelchars", Kind::Enum, 0, 2, "utf8", &ServerSettings::allowed_channelchars, channelchars_names},
    {"set::dns-lookups", Kind::YesNo, 0, 1, "yes", &ServerSettings::dns_lookups},
    {"set::registration-timeout", Kind::Integer, 1, 3600, "60", &ServerSettings::registration_timeout},
    {"set::webredir-url", Kind::Url, 1, MAX_URL, nullptr, &ServerSettings::webredir_url},
    {"set::motd", Kind::Text, 1, MAX_PATH_TEXT, nullptr, &ServerSettings::motd_file},
    {"loadmodule", Kind::ModuleName, 1, MAX_MODULE_NAME, nullptr, &ServerSettings::modules, {}, true},
};

/* Blocks whose items the table describes; "class" alone takes a value, its name. */
const char *const blocks[] = {"me", "class", "listen", "listen::options", "listen::tls-options", "set"};

// number serves the numeric, yes/no, enum and flag kinds, text holds the value as written, and
// list holds the distinct names of a character set list.
struct Value {
	long long number = 0;
	std::string text;
	std::vector<std::string> list;
};

const Directive *find_directive(const std::string &path)
{
	for (const Directive &d : directives)
		if (path == d.path)
			return &d;
	return nullptr;
}

bool is_block(const std::string &path)
{
	for (const char *b : blocks)
		if (path == b)
			return true;
	return false;
}

std::string names_of(std::span<const EnumName> names)
{
	std::string out;
	for (const EnumName &n : names)
		out += (out.empty() ? "" : ", ") + std::string(n.name);
	return out;
}

const EnumName *find_name(std::span<const EnumName> names, std::string_view word)
{
	for (const EnumName &n : names)
		if (word == n.name)
			return &n;
	return nullptr;
}

// Takes plain decimal digits only: signs, spaces and fractions give nullopt. With size_suffix,
// "8k" becomes 8 * 1024 = 8192.
std::optional<long long> parse_number(std::string_view text, bool size_suffix)
{
	/* Far beyond any bound of the table, and far from overflowing when multiplied by a suffix. */
	constexpr long long LIMIT = 1LL << 50;
	long long multiplier = 1;
	if (size_suffix && !text.empty()) {
		switch (text.back()) {
		case 'k':
		case 'K':
			multiplier = KIB;
			break;
		case 'm':
		case 'M':
			multiplier = KIB * KIB;
			break;
		case 'g':
		case 'G':
			multiplier = GIB;
			break;
		default:
			break;
		}
		if (multiplier != 1)
			text.remove_suffix(1);
	}
	// Also catches a lone suffix such as "k", which has nothing left once the letter is removed.
	if (text.empty())
		return std::nullopt;
	long long n = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return std::nullopt;
		// n is at most LIMIT before this step, so the multiplication by ten fits; the check behind
		// it stops a long run of digits before n can wrap.
		n = n * 10 + (c - '0');
		if (n > LIMIT)
			return std::nullopt;
	}
	return n * multiplier;
}

/* The name prefixes every message the server sends, so a space in it would break every line; the dot
 * tells a server name from a nick. */
bool is_server_name(std::string_view text)
{
	bool dot = false;
	for (char c : text) {
		bool ok =
		    (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
		if (!ok)
			return false;
		dot |= c == '.';
	}
	// An empty text has no dot, so the first test also keeps front() and back() from being called
	// on it.
	return dot && text.front() != '.' && text.back() != '.';
}

bool is_url(std::string_view text)
{
	/* The URL goes verbatim into an HTTP header: a CR or LF in it would let the file write headers. */
	for (char c : text)
		if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
			return false;
	for (std::string_view scheme : {"http://", "https://"})
		if (text.size() > scheme.size() && text.substr(0, scheme.size()) == scheme)
			return true;
	return false;
}

// An empty name would pass here; read_directive turns empty values away before it gets this far.
bool is_module_name(std::string_view text)
{
	/* The name picks a file in the module directory; no path may lead outside it. */
	for (char c : text) {
		bool ok =
		    (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
		if (!ok)
			return false;
	}
	return true;
}

// Returns an empty string on success, otherwise the message without file and line. raw may be null
// only for a Flag: read_directive refuses missing values for the other kinds, and apply_defaults
// skips directives without a fallback.
std::string parse_value(const Directive &d, const char *raw, Value &v)
{
	std::string_view text = raw ? raw : "";
	std::string path = d.path;
	std::string quoted = "'" + std::string(text) + "'";
	if (d.kind == Kind::Flag) {
		if (raw)
			return path + " takes no value (not " + quoted + ")";
		v.number = 1;
		return "";
	}
	// For the kinds stored as plain strings this is already the result, and the cases below only
	// check it.
	v.text = text;
	switch (d.kind) {
	case Kind::Text:
		if (static_cast<long long>(text.size()) > d.max)
			return path + " is too long (at most " + std::to_string(d.max) + " characters)";
		return "";
	case Kind::ServerName:
		if (static_cast<long long>(text.size()) > d.max)
			return path + " is too long (at most " + std::to_string(d.max) + " characters)";
		if (!is_server_name(text))
			return path + " must be a host name such as irc.example.net, not " + quoted;
		return "";
	case Kind::Integer:
	case Kind::Size:
	case Kind::Port: {
		// Suffixes are taken for sizes alone, so "2m" is refused for class::pingfreq.
		std::optional<long long> n = parse_number(text, d.kind == Kind::Size);
		if (!n) {
			const char *what =
			    d.kind == Kind::Size ? "a size in bytes (k, m and g may follow)" : "a number";
			return path + " must be " + what + ", not " + quoted;
		}
		// The range check lets the later casts to int and unsigned int keep the value, since no
		// bound in the table is above 2^30. It also keeps port 0 out, which check_listens reads as
		// "no port given".
		if (*n < d.min || *n > d.max)
			return path + " must be from " + std::to_string(d.min) + " to " + std::to_string(d.max) +
			       ", not " + quoted;
		v.number = *n;
		return "";
	}
	case Kind::YesNo:
		if (text != "yes" && text != "no")
			return path + " must be 'yes' or 'no', not " + quoted;
		v.number = text == "yes";
		return "";
	case Kind::Enum: {
		const EnumName *n = find_name(d.names, text);
		if (!n)
			return path + " must be one of " + names_of(d.names) + ", not " + quoted;
		v.number = n->value;
		return "";
	}
	case Kind::Address:
		if (text != "*" && !is_valid_ip(raw))
			return path + " must be '*' or an IPv4 or IPv6 address, not " + quoted;
		return "";
	case Kind::Url:
		if (static_cast<long long>(text.size()) > d.max)
			return path + " is too long (at most " + std::to_string(d.max) + " characters)";
		if (!is_url(text))
			return path + " must be an http:// or https:// URL without spaces or control characters, not " +
			       quoted;
		return "";
	case Kind::ModuleName:
		if (static_cast<long long>(text.size()) > d.max || !is_module_name(text))
			return path + " must be a module name of letters, digits, '-' and '_', not " + quoted;
		return "";
	case Kind::CharsetList: {
		std::string_view rest = text;
		// Each turn skips separators and takes one word. "utf8, latin1,utf8" gives utf8 and
		// latin1: the repeat is dropped and the order of first appearance kept.
		while (!rest.empty()) {
			size_t start = rest.find_first_not_of(" ,");
			if (start == std::string_view::npos)
				break;
			rest.remove_prefix(start);
			std::string_view word = rest.substr(0, rest.find_first_of(" ,"));
			rest.remove_prefix(word.size());
			if (!find_name(d.names, word))
				return "unknown character set '" + std::string(word) + "' in " + path +
				       " (known: " + names_of(d.names) + ")";
			bool seen = false;
			for (const std::string &s : v.list)
				seen |= s == word;
			if (!seen)
				v.list.emplace_back(word);
		}
		// Reached when the value consists of separators only, such as ",".
		if (v.list.empty())
			return path + " lists no character set";
		return "";
	}
	case Kind::Flag:
		break;
	}
	return "";
}

// State of one run of config_read_settings. cls and listen are set only while such a block is
// filled and point into vectors of out, so nothing may be appended to those vectors in the
// meantime.
struct Reader {
	ServerSettings &out;
	ClassSettings *cls = nullptr;
	ListenSettings *listen = nullptr;
	// Counts this run alone, while the global error_count runs on until config_reset_counts.
	int errors = 0;
	std::vector<const ConfigNode *> class_nodes; /* classes the file defines, for duplicates */
};

void error_at(Reader &r, const char *file, int line, const std::string &message)
{
	config_error("%s:%i: %s", file, line, message.c_str());
	r.errors++;
}

void error_at(Reader &r, const ConfigNode *node, const std::string &message)
{
	error_at(r, node->file->filename, node->line, message);
}

// Maps a settings type to the record being filled, so that store_member can find its target from
// the member pointer alone.
template <class R> R *record(Reader &r);
template <> ServerSettings *record<ServerSettings>(Reader &r)
{
	return &r.out;
}
template <> ClassSettings *record<ClassSettings>(Reader &r)
{
	return r.cls;
}
template <> ListenSettings *record<ListenSettings>(Reader &r)
{
	return r.listen;
}

// Overload resolution on the member's type picks one of these assign functions. The bool matters
// only to the list version.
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

// A repeatable directive adds one entry for each occurrence; otherwise the new list replaces the
// old one, default included.
void assign(std::vector<std::string> &dst, const Value &v, bool repeatable)
{
	if (repeatable) {
		dst.push_back(v.text);
		return;
	}
	dst = v.list;
}

template <class R, class T> void store_member(Reader &r, T R::*member, const Directive &d, const Value &v)
{
	R *rec = record<R>(r);
	if (!rec)
		return;
	assign(rec->*member, v, d.repeatable);
}

// For class::sendq the visited member is &ClassSettings::sendq, so R becomes ClassSettings and the
// value goes to r.cls.
void store(Reader &r, const Directive &d, const Value &v)
{
	std::visit([&](auto member) { store_member(r, member, d, v); }, d.field);
}

// Must run before the block's items are read, or it would overwrite them. For a class or listen
// block, r.cls or r.listen must already be set.
void apply_defaults(Reader &r, const std::string &block)
{
	// The "::" makes the match end at a whole name, so a block whose name merely begins the same
	// is not picked up.
	std::string prefix = block + "::";
	for (const Directive &d : directives) {
		if (!d.fallback || std::string_view(d.path).substr(0, prefix.size()) != prefix)
			continue;
		Value v;
		// The message is not looked at, so a fallback in the table has to be valid for its kind.
		parse_value(d, d.fallback, v);
		store(r, d, v);
	}
}

// Gives "listen::options" for "listen::options::tls" and an empty string for "loadmodule", which
// has no block.
std::string block_of(const std::string &path)
{
	size_t cut = path.rfind("::");
	return cut == std::string::npos ? "" : path.substr(0, cut);
}

// Declared ahead because read_block and read_items call each other.
void read_items(Reader &r, const std::string &path, ConfigNode *items);

// Stores only a value that passed every check; after an error the record keeps its default or
// earlier value.
void read_directive(Reader &r, const Directive &d, ConfigNode *item)
{
	const char *file = item->file->filename;
	if (item->items) {
		error_at(r, item, std::string(d.path) + " is a directive, not a block");
		return;
	}
	if (d.kind != Kind::Flag && (!item->value || !*item->value)) {
		config_error_empty(file, item->line, block_of(d.path).c_str(), item->name);
		// This message does not go through error_at, so the run's own count is raised by hand.
		r.errors++;
		return;
	}
	Value v;
	std::string why = parse_value(d, item->value, v);
	if (!why.empty()) {
		error_at(r, item, why);
		return;
	}
	// Naming a module twice is harmless, so it is a warning and the list keeps one entry.
	if (d.kind == Kind::ModuleName) {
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

void read_class(Reader &r, ConfigNode *node)
{
	if (!node->value || !*node->value) {
		error_at(r, node, "class needs a name: class NAME { ... }");
		return;
	}
	if (strlen(node->value) > MAX_CLASS_NAME) {
		error_at(r, node,
		         "class name '" + std::string(node->value) + "' is too long (at most " +
		             std::to_string(MAX_CLASS_NAME) + " characters)");
		return;
	}
	// Compares with the classes of the file only, so the file may define the built-in "clients"
	// once without a duplicate error.
	for (const ConfigNode *other : r.class_nodes) {
		if (strcmp(other->value, node->value) != 0)
			continue;
		error_at(r, node,
		         "class '" + std::string(node->value) + "' is already defined at " + other->file->filename +
		             ":" + std::to_string(other->line));
		return;
	}
	r.class_nodes.push_back(node);

	ClassSettings *cls = nullptr;
	// Duplicates within the file have been refused above, so a match here is the built-in
	// "clients" class, which the file's block then replaces.
	for (ClassSettings &c : r.out.classes)
		if (c.name == node->value)
			cls = &c;
	if (!cls)
		cls = &r.out.classes.emplace_back();
	*cls = ClassSettings{};
	// Set after the reset above, which would have cleared it.
	cls->name = node->value;
	r.cls = cls;
	apply_defaults(r, "class");
	read_items(r, "class", node->items);
	r.cls = nullptr;
}

// Each listen block gets its own record, even one that repeats an address; check_listens compares
// them afterwards. File and line are kept for its messages.
void read_listen(Reader &r, ConfigNode *node)
{
	ListenSettings &l = r.out.listens.emplace_back();
	l.file = node->file->filename;
	l.line = node->line;
	r.listen = &l;
	apply_defaults(r, "listen");
	read_items(r, "listen", node->items);
	r.listen = nullptr;
}

void read_block(Reader &r, const std::string &path, ConfigNode *node)
{
	if (path == "class") {
		read_class(r, node);
		return;
	}
	if (node->value) {
		error_at(r, node, path + " takes no value (not '" + node->value + "')");
		return;
	}
	if (path == "listen") {
		read_listen(r, node);
		return;
	}
	// Only blocks from the table are entered, so the recursion stays a few levels deep however
	// deeply the file nests.
	read_items(r, path, node->items);
}

// seen covers one block only: a directive given in two separate set blocks draws no warning,
// though the later value still wins.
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

void report_unknown(Reader &r, const ConfigNode *item, const std::string &item_path)
{
	error_at(r, item, std::string("unknown ") + (item->items ? "block" : "directive") + " '" + item_path + "'");
}

// Reads one level of the tree; path is empty at the top of the file. An item is tried as a
// directive, then as a known block, then as something for a module, and is reported as unknown if
// none fits.
void read_items(Reader &r, const std::string &path, ConfigNode *items)
{
	std::vector<const ConfigNode *> seen;
	for (ConfigNode *item = items; item; item = item->next) {
		std::string item_path = path.empty() ? item->name : path + "::" + item->name;
		/* "::" joins the names of nested items; inside one name it would reach into another block. */
		if (strstr(item->name, "::")) {
			report_unknown(r, item, item_path);
			continue;
		}
		if (const Directive *d = find_directive(item_path)) {
			warn_if_repeated(seen, *d, item);
			seen.push_back(item);
			read_directive(r, *d, item);
			continue;
		}
		if (is_block(item_path)) {
			read_block(r, item_path, item);
			continue;
		}
		/* Options of a listener that modules may claim through their configuration hooks. */
		if (path == "listen::options" || (path == "listen" && item->items)) {
			// Directly inside listen only an item with contents is kept for modules, so a mistyped
			// plain directive there is still an error. The pointer leads into the parsed tree,
			// which must live as long as module_items is used.
			r.listen->module_items.push_back(item);
			continue;
		}
		report_unknown(r, item, item_path);
	}
}

const ClassSettings *find_class(const ServerSettings &s, const std::string &name)
{
	for (const ClassSettings &c : s.classes)
		if (c.name == name)
			return &c;
	return nullptr;
}

// Runs after the whole file is read because a listen block may name a class defined further down.
void check_listens(Reader &r)
{
	const std::vector<ListenSettings> &listens = r.out.listens;
	for (size_t i = 0; i < listens.size(); i++) {
		const ListenSettings &l = listens[i];
		const char *file = l.file.c_str();
		if (l.port == 0) {
			error_at(r, file, l.line, "listen block without a port: listen { ip *; port 6667; }");
			// Skips the other checks, so a listener without a port gives this one error.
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
		for (size_t j = 0; j < i; j++) {
			if (listens[j].ip != l.ip || listens[j].port != l.port)
				continue;
			error_at(r, file, l.line,
			         "listen on " + l.ip + " port " + std::to_string(l.port) + " is already defined at " +
			             listens[j].file + ":" + std::to_string(listens[j].line));
			break;
		}
	}
}

// Uses its own stack instead of recursion, so neither deep nesting nor a long list can exhaust the
// call stack. Null links are pushed too and skipped when taken off, which also covers an empty
// tree.
void free_nodes(ConfigNode *first)
{
	std::vector<ConfigNode *> todo{first};
	while (!todo.empty()) {
		ConfigNode *node = todo.back();
		todo.pop_back();
		if (!node)
			continue;
		// Both links must be read before the node is freed.
		todo.push_back(node->next);
		todo.push_back(node->items);
		free(node->name);
		free(node->value);
		free(node);
	}
}

} // namespace

// The caller owns the result and releases it with config_free. A null return means that the error
// has been reported and the partial tree freed.
ConfigFile *config_parse_text(const char *filename, std::string_view text)
{
	ConfigFile *cf = static_cast<ConfigFile *>(safe_alloc(sizeof(ConfigFile)));
	cf->filename = our_strdup(filename);
	if (parse_into(cf, text))
		return cf;
	config_free(cf);
	return nullptr;
}

ConfigFile *config_parse_file(const char *path)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		config_error("%s: cannot open: %s", path, strerror(errno));
		return nullptr;
	}
	std::string text;
	/* Configuration files are small: a few reads of this size take in any of them. */
	constexpr size_t READ_CHUNK = 65536;
	char chunk[READ_CHUNK];
	for (;;) {
		ssize_t n = read(fd, chunk, sizeof chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			// close may change errno, so the read's error is saved first.
			int err = errno;
			close(fd);
			config_error("%s: cannot open: %s", path, strerror(err));
			return nullptr;
		}
		if (n == 0)
			break;
		text.append(chunk, static_cast<size_t>(n));
	}
	close(fd);
	return config_parse_text(path, text);
}

// Accepts null. Settings read from this tree may still hold its nodes in module_items, so those
// must be done with first.
void config_free(ConfigFile *cf)
{
	if (!cf)
		return;
	free_nodes(cf->items);
	free(cf->filename);
	free(cf);
}

// Returns the number of errors found. out is filled either way, with defaults where the file gave
// nothing usable; a null cf yields the defaults alone.
int config_read_settings(ConfigFile *cf, ServerSettings &out)
{
	out = ServerSettings{};
	Reader r{out, nullptr, nullptr, 0, {}};
	apply_defaults(r, "me");
	apply_defaults(r, "set");
	// The built-in class gives the listen::class default a class to name even when the file
	// defines none.
	r.cls = &out.classes.emplace_back();
	r.cls->name = "clients";
	apply_defaults(r, "class");
	r.cls = nullptr;

	if (cf)
		read_items(r, "", cf->items);
	check_listens(r);

	// The flag follows from the values in nickchar_set_names: "utf8 ascii" leaves it 0, "utf8
	// latin1" makes it 1.
	const Directive *nickchars = find_directive("set::allowed-nickchars");
	out.non_utf8_nick_chars_in_use = 0;
	for (const std::string &set : out.nickchar_sets) {
		const EnumName *n = find_name(nickchars->names, set);
		if (n && n->value)
			out.non_utf8_nick_chars_in_use = 1;
	}
	return r.errors;
}

int config_error_count()
{
	return error_count;
}

int config_warning_count()
{
	return warning_count;
}

// The counters add up over every parse and read, so a caller that wants the count of one load
// resets them before it.
void config_reset_counts()
{
	error_count = 0;
	warning_count = 0;
}

// An empty sink sends messages back to stderr.
void config_set_message_sink(ConfigMessageSink sink)
{
	message_sink = std::move(sink);
}

} // namespace qrvn

void config_error(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	std::string text = qrvn::vformat(format, ap);
	va_end(ap);
	// Counted before the message goes out, so a sink that asks for config_error_count sees this
	// error included.
	qrvn::error_count++;
	qrvn::emit("error", text);
}

// block may be null or empty for a directive at the top of the file, which is then named alone.
void config_error_empty(const char *file, int line, const char *block, const char *entry)
{
	if (!block || !*block) {
		config_error("%s:%i: %s specified without a value", file, line, entry);
		return;
	}
	/* Modules may name the directive in full as the block ("listen::options::websocket::forward"). */
	const std::string_view path(block);
	// With block "class" and entry "sendq" the message names class::sendq. A block that already
	// ends in "::" and the entry is printed as it is, so the name does not appear twice.
	const std::string tail = std::string("::") + entry;
	if (path.ends_with(tail))
		config_error("%s:%i: %s specified without a value", file, line, block);
	else
		config_error("%s:%i: %s::%s specified without a value", file, line, block, entry);
}

void config_warn(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	std::string text = qrvn::vformat(format, ap);
	va_end(ap);
	qrvn::warning_count++;
	qrvn::emit("warning", text);
}
