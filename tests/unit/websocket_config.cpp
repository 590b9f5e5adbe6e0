// Tests of the listener configuration: checking and applying listen::options::websocket blocks.
#include "tests/unit/runner.h"

#include "install_dirs.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <memory>

using fakehost::ConfigKind;
using fakehost::ConfigMessage;
using fakehost::recorder;

namespace fakehost
{
// Lives in namespace fakehost so that argument-dependent lookup finds it when EXPECT_EQ compares
// whole vectors of messages. Kind and text must both match, so a warning with an error's wording
// still fails.
bool operator==(const ConfigMessage &a, const ConfigMessage &b)
{
	return a.kind == b.kind && a.text == b.text;
}

// GoogleTest finds this through the argument's namespace and uses it to show messages in a failed
// comparison, in place of a dump of raw bytes.
void PrintTo(const ConfigMessage &m, std::ostream *os)
{
	// Indexed by the numeric value of the kind, so the order must follow the enumerators of
	// ConfigKind. A kind without an entry here would read past the end of the array.
	static const char *const kinds[] = {"Error", "Empty", "Warn"};
	*os << kinds[static_cast<int>(m.kind)] << " \"" << m.text << "\"";
}
} // namespace fakehost

namespace
{

const char CONF_FILE[] = "ws.conf";

/* A configuration tree that owns its nodes and texts. */
struct ConfigTree {
	ConfigFile file{};
	// A deque, because the nodes keep raw pointers into these strings. Appending to a deque leaves
	// its existing elements where they are, while a growing vector would move them, and short
	// strings hold their characters inside the moved object.
	std::deque<std::string> texts;
	// A deque for the same reason: parent and sibling nodes point at each other while more nodes
	// are being added.
	std::deque<ConfigNode> nodes;
	ConfigNode *root = nullptr;
};

/* Reads `name [value] { items }` and `name [value];` as the server's parser does, values bare or in double
 * quotes (`""` is an empty value, no value at all is null). Each node gets the line its name is on. */
class TreeReader
{
public:
	TreeReader(ConfigTree &tree, const std::string &text) : tree(tree), text(text)
	{
	}

	// Reads one node and, by calling itself for each item, everything inside its braces. The
	// returned pointer belongs to the tree and is valid as long as the tree is.
	ConfigNode *node()
	{
		ConfigNode &n = tree.nodes.emplace_back();
		n.file = &tree.file;
		skip_space();
		// Taken after the leading space is skipped, so it is the name's own line: "\n\nwebsocket {
		// }" gives 3.
		n.line = line;
		n.name = word();
		skip_space();
		// With '{' or ';' next, the value stays null. So `type;` yields null and `type "";` yields
		// a pointer to an empty string, two inputs the handlers may be given.
		if (pos < text.size() && text[pos] != '{' && text[pos] != ';')
			n.value = word();
		skip_space();
		if (pos < text.size() && text[pos] == '{') {
			pos++;
			// Points at the link to fill next: first the parent's items, then the next field of
			// the item just read. The list thus keeps the order of the text, which the expected
			// message order depends on.
			ConfigNode **tail = &n.items;
			// at() throws when the text ends before the closing brace, so a malformed test block
			// fails at once instead of adding empty nodes forever.
			for (skip_space(); text.at(pos) != '}'; skip_space()) {
				*tail = node();
				tail = &(*tail)->next;
			}
			pos++;
			skip_space();
		}
		// The semicolon is optional after a block. In `proxy { ... };` it has to be consumed here,
		// or the parent's loop would read it as one more item with an empty name.
		if (pos < text.size() && text[pos] == ';')
			pos++;
		return &n;
	}

private:
	void skip_space()
	{
		// The cast matters because isspace is undefined for negative values, which a plain char
		// can hold for non-ASCII bytes.
		for (; pos < text.size() && isspace(static_cast<unsigned char>(text[pos])); pos++)
			line += text[pos] == '\n';
	}

	char *word()
	{
		std::string &w = tree.texts.emplace_back();
		if (text[pos] == '"') {
			// Quoted text is taken as it stands, with no escapes and no trimming: `"binary "`
			// keeps its trailing space.
			size_t end = text.find('"', pos + 1);
			w = text.substr(pos + 1, end - pos - 1);
			pos = end + 1;
			return w.data();
		}
		// A bare word stops before space, a brace or a semicolon and leaves that character unread,
		// so node() can decide from it what follows.
		for (;
		     pos < text.size() && !isspace(static_cast<unsigned char>(text[pos])) && !strchr("{};", text[pos]);
		     pos++)
			w += text[pos];
		// The pointer is taken only once the word is complete, since appending may move the
		// string's buffer.
		return w.data();
	}

	ConfigTree &tree;
	// A reference, not a copy: the text must outlive the reader. In parse() the reader is a
	// temporary that ends within one statement.
	const std::string &text;
	size_t pos = 0;
	int line = 1;
};

// The tree is returned through a pointer because each node holds the address of its file member.
// Copying or moving the tree itself would leave the nodes pointing into the old one.
std::unique_ptr<ConfigTree> parse(const std::string &text)
{
	auto tree = std::make_unique<ConfigTree>();
	// The cast only satisfies the field's type; the name is a constant array and must not be
	// written to.
	tree->file.filename = const_cast<char *>(CONF_FILE);
	// Reads the first top-level node only; text after it is ignored.
	tree->root = TreeReader(*tree, text).node();
	tree->file.items = tree->root;
	return tree;
}

int test_block(ConfigNode *node, int *errors)
{
	return websocket_config_test(nullptr, node, CONFIG_LISTEN_OPTIONS, errors);
}

int run_block(ConfigNode *node, Listener *listener)
{
	return websocket_config_run_ex(nullptr, node, CONFIG_LISTEN_OPTIONS, listener);
}

// Frees the forward address when a test ends, so what is stored there must be null or a heap block
// that free() accepts. Don't copy a record: both copies would free the same text.
struct ListenerRecord {
	Listener listener{};
	~ListenerRecord()
	{
		free(listener.websocket_forward);
	}
};

ConfigMessage error(const std::string &text)
{
	return {ConfigKind::Error, text};
}

ConfigMessage warn(const std::string &text)
{
	return {ConfigKind::Warn, text};
}

/* The source tree's docs: the tests run the module from the build tree, where no installed docs are. */
const std::string DOCS_PAGE = QUORVANE_SOURCE_DOC_DIR "/websocket.md#non-utf-8-character-sets";
// Built from DOCS_PAGE at start-up, and used in turn by the message lists below. Constants in one
// source file are initialised in the order of their definitions, so keep this order.
const std::string DOCS = "For more details see " + DOCS_PAGE;

// Four messages for a single problem: the test cases expect an error count of 1 for the whole
// list.
const std::vector<ConfigMessage> NICKCHARS_ERRORS = {
    error("You have a websocket listener with type 'text' AND your set::allowed-nickchars contains at least one "
          "non-UTF8 character set."),
    error("This is a very BAD idea as this makes your websocket vulnerable to UTF8 conversion attacks. This can "
          "cause things like unkickable users and 'ghosts' for websocket users."),
    error("You have 4 options: 1) Remove the websocket listener, 2) Use websocket type 'binary', 3) Remove the "
          "non-UTF8 character set from set::allowed-nickchars, 4) Replace the non-UTF8 with an UTF8 character set "
          "in set::allowed-nickchars"),
    error(DOCS),
};

const std::vector<ConfigMessage> CHANNELCHARS_WARNINGS = {
    warn("You have a websocket listener with type 'text' AND your set::allowed-channelchars is set to 'any'."),
    warn("This is not a recommended combination as this makes your websocket vulnerable to UTF8 conversion "
         "attacks. This can cause things like unpartable channels for websocket users."),
    warn("It is highly recommended that you use set { allowed-channelchars utf8; }"),
    warn(DOCS),
};

ConfigMessage type_unspecified(int line)
{
	return error("ws.conf:" + std::to_string(line) +
	             ": websocket set, but type unspecified. Use something like: listen { ip *; port 443; websocket { "
	             "type text; } }");
}

// Takes the first list by value, so the shared constant passed in stays unchanged.
std::vector<ConfigMessage> concat(std::vector<ConfigMessage> a, const std::vector<ConfigMessage> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

struct TestCase {
	const char *name;
	const char *block;
	int non_utf8_nick_chars;
	std::vector<ConfigMessage> messages;
	// The count the handler must report, which can be lower than the number of messages.
	int errors;
	// -1 whenever errors is above 0, else 1.
	int result;
};

// An empty or missing type value also leaves the type unspecified, giving two errors, unless a
// valid type follows. A wrong value such as 'Text' counts as specified and gives one. The
// unspecified error comes after those of the items, although its line number is lower.
const std::vector<TestCase> TEST_CASES = {
    {"empty block", "\n\nwebsocket { }", 0, {type_unspecified(3)}, 1, -1},
    {"forward only", "websocket {\n forward 127.0.0.1;\n}", 0, {type_unspecified(1)}, 1, -1},
    {"type with empty value",
     "websocket {\n type \"\";\n}",
     0,
     {error("ws.conf:2: missing parameter"), type_unspecified(1)},
     2,
     -1},
    {"type without value",
     "websocket {\n type;\n}",
     0,
     {error("ws.conf:2: missing parameter"), type_unspecified(1)},
     2,
     -1},
    {"empty type then a valid one",
     "websocket {\n type \"\";\n type binary;\n}",
     0,
     {error("ws.conf:2: missing parameter")},
     1,
     -1},
    {"type in other letter case",
     "websocket {\n type Text;\n}",
     0,
     {error("ws.conf:2: listen::options::websocket::type must be either 'binary' or 'text' (not 'Text')")},
     1,
     -1},
    {"type with surrounding space",
     "websocket {\n type \"binary \";\n}",
     0,
     {error("ws.conf:2: listen::options::websocket::type must be either 'binary' or 'text' (not 'binary ')")},
     1,
     -1},
    {"binary with IPv4 forward", "websocket {\n type binary;\n forward 127.0.0.1;\n}", 0, {}, 0, 1},
    {"text with IPv6 forward", "websocket {\n type text;\n forward ::1;\n}", 0, {}, 0, 1},
    {"forward with empty value",
     "websocket {\n type binary;\n forward \"\";\n}",
     0,
     {error("ws.conf:3: invalid IP address '' in listen::options::websocket::forward")},
     1,
     -1},
    {"forward that is no address",
     "websocket {\n type binary;\n forward 10.0.0;\n}",
     0,
     {error("ws.conf:3: invalid IP address '10.0.0' in listen::options::websocket::forward")},
     1,
     -1},
    {"forward without value",
     "websocket {\n type binary;\n forward;\n}",
     0,
     {{ConfigKind::Empty, "ws.conf:3: listen::options::websocket::forward specified without a value"}},
     1,
     -1},
    {"type with a capital letter",
     "websocket {\n Type binary;\n}",
     0,
     {error("ws.conf:2: unknown directive listen::options::websocket::Type"), type_unspecified(1)},
     2,
     -1},
    {"forward with a capital letter",
     "websocket {\n type binary;\n Forward ::1;\n}",
     0,
     {error("ws.conf:3: unknown directive listen::options::websocket::Forward")},
     1,
     -1},
    {"unknown block inside",
     "websocket {\n type binary;\n proxy {\n  allow ::1;\n };\n}",
     0,
     {error("ws.conf:3: unknown directive listen::options::websocket::proxy")},
     1,
     -1},
    {"errors in configuration order",
     "websocket {\n zap 1;\n forward nowhere;\n type bogus;\n}",
     0,
     {error("ws.conf:2: unknown directive listen::options::websocket::zap"),
      error("ws.conf:3: invalid IP address 'nowhere' in listen::options::websocket::forward"),
      error("ws.conf:4: listen::options::websocket::type must be either 'binary' or 'text' (not 'bogus')")},
     3,
     -1},
    {"text with non-UTF-8 nick characters", "websocket {\n type text;\n}", 1, NICKCHARS_ERRORS, 1, -1},
    {"text twice with non-UTF-8 nick characters", "websocket {\n type text;\n type text;\n}", 1, NICKCHARS_ERRORS, 1,
     -1},
    {"nick character errors among others", "websocket {\n type text;\n forward 300.1.1.1;\n}", 1,
     concat(NICKCHARS_ERRORS,
            {error("ws.conf:3: invalid IP address '300.1.1.1' in listen::options::websocket::forward")}),
     2, -1},
    {"binary with non-UTF-8 nick characters", "websocket {\n type binary;\n}", 1, {}, 0, 1},
};

} // namespace

TEST(ListenerConfig, TestHandlerReportsAndCountsEachError)
{
	for (const TestCase &c : TEST_CASES) {
		SCOPED_TRACE(c.name);
		// Loaded afresh for each case, because the long nick character explanation is given once
		// per load; several cases in a row expect it in full.
		load_module();
		non_utf8_nick_chars_in_use = c.non_utf8_nick_chars;
		auto tree = parse(c.block);
		// A starting value no case expects, which shows that the handler sets the count itself,
		// even to 0, rather than adding to it.
		int errors = 99;
		EXPECT_EQ(test_block(tree->root, &errors), c.result);
		EXPECT_EQ(errors, c.errors);
		EXPECT_EQ(recorder().config_messages, c.messages);
	}
}

TEST(ListenerConfig, NickCharsetErrorIsExplainedOnceAndCountedForEveryTextListener)
{
	load_module();
	non_utf8_nick_chars_in_use = 1;
	auto first = parse("websocket { type text; }");
	auto second = parse("\nwebsocket {\n type text;\n}");
	int errors = 0;
	EXPECT_EQ(test_block(first->root, &errors), -1);
	EXPECT_EQ(errors, 1);
	// The module outlives one configuration test: a second test of the same clash, in a later rehash or for
	// a second listener, must fail too, with a short reminder instead of the whole explanation.
	EXPECT_EQ(test_block(second->root, &errors), -1);
	// Still 1, not 2: each call reports its own count.
	EXPECT_EQ(errors, 1);
	EXPECT_EQ(recorder().config_messages,
	          concat(NICKCHARS_ERRORS, {error("ws.conf:3: listen::options::websocket::type 'text' is refused while "
	                                          "set::allowed-nickchars contains a non-UTF8 character set (see " +
	                                          DOCS_PAGE + ")")}));
}

// Both handlers must return 0 for such a node and leave count, listener and messages untouched.
// The blocks hold invalid settings, so a handler that did look inside would give itself away with
// an error.
TEST(ListenerConfig, ItemsThatAreNotOursAreLeftAlone)
{
	auto websocket = parse("websocket { type bogus; forward nowhere; }");
	auto other = parse("websockets { type bogus; }");
	auto capital = parse("WebSocket { type bogus; }");
	auto unnamed = parse("websocket { type bogus; }");
	// The parser always gives a name, so a nameless node has to be made by hand.
	unnamed->root->name = nullptr;
	struct Case {
		const char *name;
		ConfigNode *node;
		int type;
	};
	const Case cases[] = {
	    {"other configuration type", websocket->root, CONFIG_LISTEN_OPTIONS + 1},
	    {"configuration type 0", websocket->root, 0},
	    {"no node", nullptr, CONFIG_LISTEN_OPTIONS},
	    {"node without name", unnamed->root, CONFIG_LISTEN_OPTIONS},
	    {"other name", other->root, CONFIG_LISTEN_OPTIONS},
	    {"name in other letter case", capital->root, CONFIG_LISTEN_OPTIONS},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		int errors = 42;
		EXPECT_EQ(websocket_config_test(nullptr, c.node, c.type, &errors), 0);
		EXPECT_EQ(errors, 42);

		ListenerRecord record;
		// A forward set beforehand reveals a handler that clears or replaces it. It is a heap copy
		// because the record frees it.
		record.listener.websocket_forward = our_strdup("192.0.2.9");
		EXPECT_EQ(websocket_config_run_ex(nullptr, c.node, c.type, &record.listener), 0);
		EXPECT_EQ(record.listener.websocket_type, 0);
		EXPECT_STREQ(record.listener.websocket_forward, "192.0.2.9");
		EXPECT_TRUE(recorder().config_messages.empty());
	}
}

// Here the run handler also gets blocks the test handler would refuse. It must skip the invalid
// items silently and still return 1.
TEST(ListenerConfig, RunHandlerAppliesTypeAndForward)
{
	struct Case {
		const char *name;
		const char *block;
		int type;
		const char *forward; /* null: none stored */
		int type_before;     /* what the listener held before */
		const char *forward_before;
	};
	const Case cases[] = {
	    {"binary with forward", "websocket { type binary; forward 127.0.0.1; }", WEBSOCKET_TYPE_BINARY, "127.0.0.1",
	     0, nullptr},
	    {"text", "websocket { type text; }", WEBSOCKET_TYPE_TEXT, nullptr, 0, nullptr},
	    {"forward without value", "websocket { type text; forward; }", WEBSOCKET_TYPE_TEXT, nullptr, 0, nullptr},
	    {"last forward decides", "websocket { forward 192.0.2.1; type binary; forward ::1; }",
	     WEBSOCKET_TYPE_BINARY, "::1", 0, nullptr},
	    {"forward then none", "websocket { forward 192.0.2.1; forward; type binary; }", WEBSOCKET_TYPE_BINARY,
	     nullptr, 0, nullptr},
	    {"last valid type decides", "websocket { type binary; type text; }", WEBSOCKET_TYPE_TEXT, nullptr, 0,
	     nullptr},
	    {"invalid type changes nothing", "websocket { type text; type bogus; type; Type binary; }",
	     WEBSOCKET_TYPE_TEXT, nullptr, 0, nullptr},
	    {"other items ignored", "websocket { type binary; Forward ::1; zap { x; }; }", WEBSOCKET_TYPE_BINARY,
	     nullptr, 0, nullptr},
	    {"an earlier type and forward are replaced", "websocket { type binary; forward 2001:db8::1; }",
	     WEBSOCKET_TYPE_BINARY, "2001:db8::1", WEBSOCKET_TYPE_TEXT, "192.0.2.9"},
	    {"an empty block changes nothing", "websocket { }", WEBSOCKET_TYPE_BINARY, "192.0.2.9",
	     WEBSOCKET_TYPE_BINARY, "192.0.2.9"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		auto tree = parse(c.block);
		ListenerRecord record;
		record.listener.websocket_type = c.type_before;
		if (c.forward_before)
			record.listener.websocket_forward = our_strdup(c.forward_before);
		EXPECT_EQ(run_block(tree->root, &record.listener), 1);
		EXPECT_EQ(record.listener.websocket_type, c.type);
		EXPECT_TRUE(recorder().config_messages.empty());
		if (!c.forward) {
			EXPECT_EQ(record.listener.websocket_forward, nullptr);
			continue;
		}
		EXPECT_STREQ(record.listener.websocket_forward, c.forward);
		// Compares addresses, not characters. The listener must own its text: a pointer into the
		// node would be freed by the record although it belongs to the tree.
		for (const ConfigNode *item = tree->root->items; item; item = item->next)
			EXPECT_NE(record.listener.websocket_forward, item->value)
			    << "stored the node's text, not a copy";
	}
}

TEST(ListenerConfig, ChannelCharsWarningsFollowTheSetting)
{
	struct Case {
		const char *name;
		int allowed_channelchars;
		const char *block;
		std::vector<ConfigMessage> messages;
	};
	const Case cases[] = {
	    {"text with any channel characters", 1, "websocket { type text; }", CHANNELCHARS_WARNINGS},
	    {"text twice in one block", 1, "websocket { type text; type text; }", CHANNELCHARS_WARNINGS},
	    {"text with other channel characters", 0, "websocket { type text; }", {}},
	    {"binary with any channel characters", 1, "websocket { type binary; }", {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		tempiConf.allowed_channelchars = c.allowed_channelchars;
		// The live configuration gets the opposite value, so a handler that reads it instead of
		// the one being loaded fails: with 0 under test, iConf holds 1 and no warning may appear.
		iConf.allowed_channelchars = 1 - c.allowed_channelchars;
		auto tree = parse(c.block);
		ListenerRecord record;
		// Warnings don't change the result; the block is still applied.
		EXPECT_EQ(run_block(tree->root, &record.listener), 1);
		EXPECT_EQ(recorder().config_messages, c.messages);
	}
}

// No reload between the two blocks, so the second must add no warnings, yet its type has to be
// applied all the same.
TEST(ListenerConfig, ChannelCharsWarningsShownOnceForTwoTextListeners)
{
	load_module();
	tempiConf.allowed_channelchars = 1;
	auto first = parse("websocket { type text; }");
	auto second = parse("websocket { type text; forward ::1; }");
	ListenerRecord a, b;
	EXPECT_EQ(run_block(first->root, &a.listener), 1);
	EXPECT_EQ(run_block(second->root, &b.listener), 1);
	EXPECT_EQ(a.listener.websocket_type, WEBSOCKET_TYPE_TEXT);
	EXPECT_EQ(b.listener.websocket_type, WEBSOCKET_TYPE_TEXT);
	EXPECT_EQ(recorder().config_messages, CHANNELCHARS_WARNINGS);
}
