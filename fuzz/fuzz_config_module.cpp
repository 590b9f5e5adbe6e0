// Fuzz target: the listen::options::websocket test and run handlers over configuration trees built from the input.
#include "fuzz/harness.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

namespace
{

constexpr int LISTEN_OPTIONS = CONFIG_LISTEN_OPTIONS;
// The top node is at depth 0 and nodes at depth 3 get no children, so a tree has at most four
// levels. The expectations below read only the top node and its direct items.
constexpr int MAX_DEPTH = 3;
constexpr int MAX_ITEMS = 6;
constexpr size_t MAX_RANDOM_TEXT = 12;
constexpr const char *FILE_NAME = "fuzz.conf";
constexpr const char *OLD_FORWARD = "198.51.100.7";
/* The start of the brief message for a clash already explained; its end names the documentation page. */
constexpr const char *CLASH_NAMED = "listen::options::websocket::type 'text' is refused while "
                                    "set::allowed-nickchars contains a non-UTF8 character set (see ";
constexpr int UNTOUCHED = -12345; // an error count the test handler must leave alone when the item is not its own

constexpr uint8_t OPT_OTHER_TYPE = 0x01; // a configuration type other than listen::options
constexpr uint8_t OPT_NON_UTF8_NICKS = 0x02;
constexpr uint8_t OPT_ANY_CHANNELCHARS = 0x04;
constexpr uint8_t OPT_NULL_NODE = 0x08;
constexpr uint8_t OPT_OLD_FORWARD = 0x10;

// Besides the exact names there are near misses: other case, an empty name, a trailing space.
// Names are compared with strcmp, so each of these must be treated as an unknown directive or a
// foreign item.
const char *const NAMES[] = {"websocket", "type", "forward", "text", "binary", "Type", "FORWARD", "", "websocket "};
const char *const VALUES[] = {"text",  "binary",  "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1",
                              "",      "Text",    "BINARY",    "999.1.1.1",   "[::1]",
                              "text ", " binary", "127.0.0.1", "::"};

struct Reader {
	const uint8_t *data;
	size_t left;
};

// Gives 0 once the input is used up, so that even a two-byte input decodes to a complete tree and
// listener.
uint8_t next(Reader &in)
{
	if (in.left == 0)
		return 0;
	in.left--;
	return *in.data++;
}

/* The nodes and texts of one tree; deques keep every address stable while it grows. */
struct Tree {
	ConfigFile file{};
	std::deque<ConfigNode> nodes;
	std::deque<std::string> texts;
};

// Picks a dictionary entry, a random text or null by one byte modulo entries + 2. With the nine
// names, remainders 0 to 8 pick a name, 9 a random text and 10 null; byte 20 leaves 9 and so reads
// a length and that many characters.
char *text(Tree &tree, Reader &in, const char *const *dictionary, size_t entries)
{
	uint8_t pick = next(in);
	if (pick % (entries + 2) == entries) {
		size_t n = next(in) % (MAX_RANDOM_TEXT + 1);
		std::string random;
		for (size_t i = 0; i < n; i++)
			random += static_cast<char>(next(in) | 1); // a NUL would only shorten the text
		tree.texts.push_back(random);
	} else if (pick % (entries + 2) == entries + 1) {
		return nullptr;
	} else {
		tree.texts.emplace_back(dictionary[pick % (entries + 2)]);
	}
	// A short string may keep its characters inside the std::string object itself, so this pointer
	// holds only while the element is not moved; a vector in place of the deque would break it
	// when growing.
	return tree.texts.back().data();
}

// Reads the line, name, value and item count in that order, then each child in full before the
// next one. The reference to the node stays valid through the recursion because the deque does not
// move its elements.
ConfigNode *build(Tree &tree, Reader &in, int depth)
{
	ConfigNode &node = tree.nodes.emplace_back();
	node.file = &tree.file;
	node.line = next(in);
	/* The host's parser gives every item a name; only the option item itself is tried without one. */
	node.name = text(tree, in, NAMES, sizeof NAMES / sizeof *NAMES);
	if (!node.name && depth > 0)
		node.name = tree.texts.emplace_back("type").data();
	node.value = text(tree, in, VALUES, sizeof VALUES / sizeof *VALUES);
	if (depth >= MAX_DEPTH)
		return &node;
	int items = next(in) % (MAX_ITEMS + 1);
	ConfigNode **link = &node.items;
	// Stopping at the end of the input keeps a used-up input from adding a row of identical nodes
	// made of zeros.
	for (int i = 0; i < items && in.left > 0; i++) {
		*link = build(tree, in, depth + 1);
		// link is the slot that the next sibling goes into, first items and then the last child's
		// next, so the children keep the order of the input.
		link = &(*link)->next;
	}
	return &node;
}

struct Message {
	fakehost::ConfigKind kind;
	std::string text;
};

bool nickchars_shown = false;    // mirrors the module's one-shot flag, cleared with it for every input
bool channelchars_shown = false; // likewise

std::string at(const ConfigNode *node)
{
	return std::string(FILE_NAME) + ":" + std::to_string(node->line) + ": ";
}

// The null checks come before strcmp, as the fuzzer passes both a null node and a node without a
// name.
bool ours(int type, const ConfigNode *node)
{
	return type == LISTEN_OPTIONS && node && node->name && !strcmp(node->name, "websocket");
}

// Works out the test handler's messages in order and returns its error count. The two can differ:
// the first clash gives four messages but counts as one error. The node must have passed ours(),
// and its items must have names, which build() sees to.
int expect_test(const ConfigNode *node, std::vector<Message> &messages)
{
	using fakehost::ConfigKind;
	const std::string missing_type = at(node) + "websocket set, but type unspecified. Use something like: listen "
	                                            "{ ip *; port 443; websocket { type text; } }";
	if (!node->items) {
		messages.push_back({ConfigKind::Error, missing_type});
		return 1;
	}
	int errors = 0;
	bool type_seen = false;
	bool clash_counted = false;
	for (const ConfigNode *item = node->items; item; item = item->next) {
		if (!strcmp(item->name, "type")) {
			// A type without a value does not count as seen, so a block holding only "type;" gives
			// two errors: the missing parameter here and the unspecified type at the end.
			if (!item->value || !*item->value) {
				messages.push_back({ConfigKind::Error, at(item) + "missing parameter"});
				errors++;
				continue;
			}
			// Set before the value is judged, so "type Text" gives the one error about the value
			// and not a second about a missing type.
			type_seen = true;
			if (!strcmp(item->value, "text")) {
				/* One clash per listener, explained in full once per load and named briefly after that,
				 * so that a later test of the same configuration fails as the first did. */
				if (non_utf8_nick_chars_in_use && !clash_counted) {
					if (nickchars_shown) {
						messages.push_back({ConfigKind::Error, at(item) + CLASH_NAMED});
					} else {
						for (int i = 0; i < 4; i++)
							messages.push_back({ConfigKind::Error, ""});
					}
					errors++;
					// This flag lasts for one call and nickchars_shown for the whole input: a
					// second "type text" in the same block adds neither a message nor an error.
					clash_counted = true;
					nickchars_shown = true;
				}
			} else if (strcmp(item->value, "binary")) {
				messages.push_back({ConfigKind::Error,
				                    at(item) +
				                        "listen::options::websocket::type must be either 'binary' or "
				                        "'text' (not '" +
				                        item->value + "')"});
				errors++;
			}
		} else if (!strcmp(item->name, "forward")) {
			// Only a null value counts as missing here; an empty string goes on to the address
			// check.
			if (!item->value) {
				messages.push_back(
				    {ConfigKind::Empty,
				     at(item) + "listen::options::websocket::forward specified without a value"});
				errors++;
			} else if (!is_valid_ip(item->value)) {
				messages.push_back({ConfigKind::Error, at(item) + "invalid IP address '" + item->value +
				                                           "' in listen::options::websocket::forward"});
				errors++;
			}
		} else {
			messages.push_back({ConfigKind::Error,
			                    at(item) + "unknown directive listen::options::websocket::" + item->name});
			errors++;
		}
	}
	if (!type_seen) {
		messages.push_back({ConfigKind::Error, missing_type});
		errors++;
	}
	return errors;
}

/* The four long messages are checked by their number only, the brief clash message by its start: their
 * ends name a documentation page. */
void check_messages(const std::vector<Message> &expected)
{
	const auto &got = fakehost::recorder().config_messages;
	if (got.size() != expected.size()) {
		for (const auto &message : got)
			fprintf(stderr, "got:      %s\n", printable(message.text).c_str());
		for (const auto &message : expected)
			fprintf(stderr, "expected: %s\n", printable(message.text).c_str());
	}
	fuzz::require(got.size() == expected.size(), "the configuration messages differ in number");
	for (size_t i = 0; i < got.size(); i++) {
		// The kind is compared before the empty text is skipped, so even the messages known only
		// by their number must be an error or a warning as expected.
		fuzz::require(got[i].kind == expected[i].kind, "a configuration message of the wrong kind");
		if (expected[i].text.empty())
			continue;
		if (expected[i].text.find(CLASH_NAMED) != std::string::npos) {
			fuzz::require(got[i].text.compare(0, expected[i].text.size(), expected[i].text) == 0,
			              "the brief clash message differs");
			continue;
		}
		if (got[i].text != expected[i].text)
			fprintf(stderr, "got:      %s\nexpected: %s\n", printable(got[i].text).c_str(),
			        printable(expected[i].text).c_str());
		fuzz::require(got[i].text == expected[i].text, "a configuration message differs");
	}
}

// An item that is not the handler's own must give 0, no message and an unchanged count. For its
// own item the handler must store the count rather than add to it, since errors starts at -12345,
// and return -1 with errors or 1 without.
void check_test(ConfigNode *node, int type)
{
	int errors = UNTOUCHED;
	const int result = websocket_config_test(nullptr, node, type, &errors);
	if (!ours(type, node)) {
		fuzz::require(result == 0 && errors == UNTOUCHED, "a foreign item taken by the test handler");
		fuzz::require(fakehost::recorder().config_messages.empty(), "a foreign item reported");
		return;
	}
	std::vector<Message> expected;
	const int expected_errors = expect_test(node, expected);
	fuzz::require(errors == expected_errors, "the error count differs");
	fuzz::require(result == (expected_errors ? -1 : 1), "the test result does not match the error count");
	check_messages(expected);
}

void check_run(ConfigNode *node, int type, const Listener &initial)
{
	fakehost::recorder().config_messages.clear();
	Listener listener = initial;
	// The listener needs a heap copy of its own, because initial points into a std::string of the
	// caller and the listener's pointer is passed to free at the end.
	listener.websocket_forward = initial.websocket_forward ? our_strdup(initial.websocket_forward) : nullptr;
	const int result = websocket_config_run_ex(nullptr, node, type, &listener);

	// The expectation starts from the listener's old values, so a tree without a type or forward
	// item must leave them as they were.
	int expected_type = initial.websocket_type;
	std::string expected_forward = initial.websocket_forward ? initial.websocket_forward : "";
	bool forward_set = initial.websocket_forward != nullptr;
	std::vector<Message> expected;
	if (ours(type, node)) {
		for (const ConfigNode *item = node->items; item; item = item->next) {
			if (!strcmp(item->name, "type") && item->value && !strcmp(item->value, "binary")) {
				expected_type = WEBSOCKET_TYPE_BINARY;
			} else if (!strcmp(item->name, "type") && item->value && !strcmp(item->value, "text")) {
				expected_type = WEBSOCKET_TYPE_TEXT;
				if (tempiConf.allowed_channelchars == 1 && !channelchars_shown) {
					for (int i = 0; i < 4; i++)
						expected.push_back({fakehost::ConfigKind::Warn, ""});
					channelchars_shown = true;
				}
			} else if (!strcmp(item->name, "forward")) {
				forward_set = item->value != nullptr;
				expected_forward = item->value ? item->value : "";
			}
		}
	}
	fuzz::require(result == (ours(type, node) ? 1 : 0), "the run handler's result");
	fuzz::require(listener.websocket_type == expected_type, "websocket_type is not that of the last type item");
	fuzz::require((listener.websocket_forward != nullptr) == forward_set &&
	                  (!forward_set || expected_forward == listener.websocket_forward),
	              "websocket_forward is not that of the last forward item");
	if (listener.websocket_forward)
		fuzz::require(fuzz::block_size(listener.websocket_forward) == strlen(listener.websocket_forward) + 1,
		              "websocket_forward is not a heap copy");
	check_messages(expected);
	free(listener.websocket_forward);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	load_module();
	nickchars_shown = false;
	channelchars_shown = false;
	Reader in{data, size};
	const uint8_t options = next(in);
	// The byte may turn out to be the listen options' own number; ours() goes by the value, so the
	// expectation holds then too.
	const int type = (options & OPT_OTHER_TYPE) ? next(in) : LISTEN_OPTIONS;
	non_utf8_nick_chars_in_use = (options & OPT_NON_UTF8_NICKS) ? 1 : 0;
	tempiConf.allowed_channelchars = (options & OPT_ANY_CHANNELCHARS) ? 1 : 0;

	Tree tree;
	tree.texts.emplace_back(FILE_NAME);
	tree.file.filename = tree.texts.back().data();
	ConfigNode *node = (options & OPT_NULL_NODE) ? nullptr : build(tree, in, 0);
	// The test comes first because it reads the recorded messages without clearing them; check_run
	// clears them before its own call.
	check_test(node, type);

	Listener initial{};
	initial.websocket_type = next(in) % 3;
	// Must outlive check_run, since initial borrows its characters.
	std::string old_forward = OLD_FORWARD;
	initial.websocket_forward = (options & OPT_OLD_FORWARD) ? old_forward.data() : nullptr;
	check_run(node, type, initial);
	return 0;
}
