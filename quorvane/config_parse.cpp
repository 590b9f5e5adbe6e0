// The configuration file parser: the lexer and the parser of `name [value] { items };` texts into ConfigNode trees.
#include "quorvane/config.h"
#include "quorvane/util/file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace qrvn
{
namespace
{

// Turns configuration text into a tree of nodes in one pass. The lexer skips blanks and comments
// and yields tokens with their line numbers; parse_into links a node for each directive name and
// keeps a stack of the blocks still open. The first error is reported and ends the parse, and the
// partly built tree is then released, so a caller gets a whole tree or null.
enum class TokenType { Word, Quoted, Open, Close, Semicolon, End, Error };

struct Token {
	TokenType type;
	std::string text;
	int line;
};

struct Lexer {
	const char *filename;
	std::string_view text;
	size_t pos = 0;
	int line = 1;
};

bool at(const Lexer &lx, std::string_view what)
{
	// Near the end of the text substr returns fewer characters, so the comparison fails without
	// reading past it; pos must not exceed the text's size.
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
			size_t end = lx.text.find('\n', lx.pos);
			// Stops on the newline itself, not after it, so that the next round counts the line.
			lx.pos = end == std::string_view::npos ? lx.text.size() : end;
			continue;
		}
		if (!at(lx, "/*"))
			return true;
		size_t end = lx.text.find("*/", lx.pos + 2);
		if (end == std::string_view::npos) {
			config_error("%s:%i: unterminated comment", lx.filename, lx.line);
			return false;
		}
		// Lines are counted only once the end is found; an unterminated comment is thus reported
		// at the line where it starts.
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
	// The character here is no delimiter, so the word has at least one character and the lexer
	// moves forward. A # or // inside a word belongs to it: a#b is one word.
	size_t start = lx.pos;
	while (lx.pos < lx.text.size()) {
		c = lx.text[lx.pos];
		if (is_space(c) || c == '{' || c == '}' || c == ';' || c == '"')
			break;
		lx.pos++;
	}
	return {TokenType::Word, std::string(lx.text.substr(start, lx.pos - start)), lx.line};
}

ConfigNode *new_node(ConfigFile *cf, const Token &name)
{
	// value, next and items are not set here although free_nodes reads them, so this relies on
	// safe_alloc returning zeroed memory.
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
	// Names and values are stored as C strings, which a NUL byte would cut short.
	size_t nul = text.find('\0');
	if (nul != std::string_view::npos) {
		int line = 1;
		for (size_t i = 0; i < nul; i++)
			if (text[i] == '\n')
				line++;
		config_error("%s:%i: NUL byte in the file", fn, line);
		return false;
	}

	struct OpenBlock {
		ConfigNode *block;
		ConfigNode **parent_tail;
	};
	std::vector<OpenBlock> open;
	// tail points at the empty link that the next node fills: the list's head at first, then the
	// next field of the latest node, or the items field of a block just opened.
	ConfigNode **tail = &cf->items;
	Lexer lx{fn, text};
	for (;;) {
		Token tok = next_token(lx);
		switch (tok.type) {
		case TokenType::Error:
			return false;
		case TokenType::End:
			if (!open.empty()) {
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

		// The node is linked before its value is read, so that config_free reaches it if a later
		// token fails.
		ConfigNode *node = new_node(cf, tok);
		*tail = node;
		tail = &node->next;
		int last_line = tok.line;
		Token after = next_token(lx);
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
			// tail is &node->next here, saved for the matching '}'. In "a { b; } c;" b goes into
			// a's items, then the close restores a's next link and c follows a.
			open.push_back({node, tail});
			tail = &node->items;
			continue;
		}
		// Names the line where the statement's last word stands, since the token found instead of
		// ';' may be many lines further down.
		config_error("%s:%i: missing ';' after '%s'", fn, last_line, node->name);
		return false;
	}
}
void free_nodes(ConfigNode *first)
{
	// An explicit stack instead of recursion, so neither long lists nor deep nesting use up the
	// call stack. Both links are pushed before the node is freed; null ones are skipped when
	// popped.
	std::vector<ConfigNode *> todo{first};
	while (!todo.empty()) {
		ConfigNode *node = todo.back();
		todo.pop_back();
		if (!node)
			continue;
		todo.push_back(node->next);
		todo.push_back(node->items);
		free(node->name);
		free(node->value);
		free(node);
	}
}
} // namespace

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
	std::string text;
	if (!read_whole_file(path, text)) {
		config_error("%s: cannot open: %s", path, strerror(errno));
		return nullptr;
	}
	return config_parse_text(path, text);
}

void config_free(ConfigFile *cf)
{
	if (!cf)
		return;
	free_nodes(cf->items);
	free(cf->filename);
	free(cf);
}
} // namespace qrvn
