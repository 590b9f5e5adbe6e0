// Tests of the configuration parser, the directive table and the configuration messages.
#include "quorvane/config.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace qrvn
{

/* Readable failures: the settings as a person would write them down. */
void PrintTo(const ServerSettings &s, std::ostream *os)
{
	*os << "me " << s.me_name << " / " << s.me_info << "; classes";
	// Googletest finds PrintTo through argument-dependent lookup, so it has to stand in the
	// namespace of ServerSettings; in the unnamed namespace below, a failed EXPECT_EQ would not
	// pick it up. The settings come out as one line, list by list, so that the two sides of a
	// failed comparison can be laid next to each other.
	for (const ClassSettings &c : s.classes)
		*os << " {" << c.name << " " << c.sendq << " " << c.recvq << " " << c.pingfreq << " " << c.flood_control
		    << "}";
	*os << "; listens";
	// Module items are nodes of the parsed tree and not text, so only their number is printed. The
	// file and line at the end tell which block of the tested text a record came from.
	for (const ListenSettings &l : s.listens)
		*os << " {" << l.ip << " " << l.port << " " << l.class_name << " tls=" << l.tls << " " << l.certificate
		    << " " << l.key << " items=" << l.module_items.size() << " gateway=" << l.gateway << " " << l.file
		    << ":" << l.line << "}";
	*os << "; gateways";
	for (const GatewaySettings &gw : s.gateways) {
		*os << " {" << gw.name << " password=" << gw.webirc_password << " as=" << gw.webirc_gateway
		    << " timeout=" << gw.connect_timeout << " balance=" << gw.balance
		    << " verify=" << gw.verify_certificate << " user=" << gw.username << " real=" << gw.realname
		    << " throttle=" << gw.throttle << " " << gw.file << ":" << gw.line;
		// Upstreams are printed inside the braces of their gateway, which keeps two gateways with
		// similar upstreams apart in a failure message.
		for (const UpstreamSettings &up : gw.upstreams)
			*os << " upstream{" << up.host << " " << up.port << " tls=" << up.tls << " pass=" << up.password
			    << " bind=" << up.bind << " " << up.file << ":" << up.line << "}";
		*os << "}";
	}
	*os << "; modules";
	for (const std::string &m : s.modules)
		*os << " " << m;
	*os << "; nickchars";
	for (const std::string &n : s.nickchar_sets)
		*os << " " << n;
	*os << " non_utf8=" << s.non_utf8_nick_chars_in_use << " channelchars=" << s.allowed_channelchars
	    << " dns=" << s.dns_lookups << " regtimeout=" << s.registration_timeout << " webredir=" << s.webredir_url
	    << " motd=" << s.motd_file;
}

} // namespace qrvn

namespace
{

using qrvn::ClassSettings;
using qrvn::GatewaySettings;
using qrvn::ListenSettings;
using qrvn::OperSettings;
using qrvn::ServerSettings;
using qrvn::UpstreamSettings;

// Lets a unique_ptr own a tree from the parser, so that a test leaving early through a failed
// ASSERT still releases it. unique_ptr calls its deleter only for a non-null pointer, so a failed
// parse, which gives nullptr, never reaches config_free.
struct TreeDeleter {
	void operator()(ConfigFile *cf) const
	{
		qrvn::config_free(cf);
	}
};
using TreePtr = std::unique_ptr<ConfigFile, TreeDeleter>;

// Shared by all tests here and filled by the sink that capture_messages installs. It has to
// outlive every test because the sink stays installed after a test ends and keeps writing here.
std::vector<std::string> captured;

/* From here on every configuration message lands in `captured` and the counts start at 0. */
void capture_messages()
{
	// Messages of an earlier test, or of an earlier row in the same table, would otherwise show up
	// in the next comparison.
	captured.clear();
	// The counts belong to the configuration code and not to this file, so they carry over from
	// test to test until they are reset here.
	qrvn::config_reset_counts();
	// The lambda needs no capture because the vector has static storage. Each call brings one
	// whole message with its "[error] " or "[warning] " prefix and no line end, which is the form
	// the expected strings use.
	qrvn::config_set_message_sink([](const std::string &line) { captured.push_back(line); });
}

/* The tree as one line: name="value"@line, children in braces, siblings separated by a space. */
std::string dump(const ConfigNode *node)
{
	// Siblings are walked in a loop and only children recurse, so the call depth equals the
	// nesting depth of the text. For "me { name x; }" the result is me@1{name="x"@1}; a null node
	// gives an empty string.
	std::string out;
	for (; node; node = node->next) {
		// The separator goes before each node but the first, so neither a list nor a pair of
		// braces ends in a space.
		if (!out.empty())
			out += ' ';
		out += node->name;
		// A missing value and an empty one must look different: "tls;" gives tls@1, while an empty
		// quoted text gives info=""@1. The value is written raw, so quotes inside it appear
		// without a backslash.
		if (node->value)
			out += "=\"" + std::string(node->value) + "\"";
		out += "@" + std::to_string(node->line);
		if (node->items)
			out += "{" + dump(node->items) + "}";
	}
	return out;
}

// Parses a text under the file name t.conf, which is why each expected message for such a text
// begins with "t.conf:". The result is null when the text has a syntax error.
TreePtr parse(std::string_view text)
{
	// Capturing starts anew with each parse, so whatever a test wants to keep from an earlier one
	// must be checked before it calls this again.
	capture_messages();
	return TreePtr(qrvn::config_parse_text("t.conf", text));
}

// Keeps the tree next to the settings read from it, because ListenSettings::module_items points at
// nodes inside the tree. Dropping the tree first would leave those pointers dangling; as members
// are destroyed in reverse order, the settings go before the tree.
struct Read {
	TreePtr tree;
	ServerSettings settings;
	int errors = 0;
};

// Runs a text through both stages, parser and settings reader. The capture starts in parse, so
// afterwards `captured` holds the messages of both stages in the order they were given.
Read read_settings(std::string_view text)
{
	Read r;
	r.tree = parse(text);
	// An ASSERT is not possible in a function that returns a value, so the test goes on after this
	// failure. That works because the reader takes a null tree and gives the defaults; without
	// this check, a syntax error in a test text would look like an empty file.
	EXPECT_NE(r.tree, nullptr) << "does not parse: " << text;
	// The return value is the number of errors found while reading; warnings are not part of it,
	// as the rows with expected warnings and zero errors show.
	r.errors = qrvn::config_read_settings(r.tree.get(), r.settings);
	return r;
}

// The settings an empty file must give: the initial values of the records plus one class named
// "clients", which exists even when no block defines it. Tests start from this record and change
// only what their text sets.
ServerSettings defaults()
{
	ServerSettings s;
	s.classes.push_back(ClassSettings{});
	s.classes.back().name = "clients";
	return s;
}

/* A hash as quorvane --mkpasswd prints it (of "correct horse", salt bytes 0 to 15, 10000 rounds). */
#define OPER_HASH "$pbkdf2-sha256$10000$AAECAwQFBgcICQoLDA0ODw==$5RUHDgNTp9sBOWGYS4e6u57cz/Sq3/TQgaDP/8MW6L8="

// The record of an oper block that sets nothing but its password. The line is that of the word
// "oper", not of the closing brace or of a directive inside.
OperSettings oper_at(int line, const char *name)
{
	OperSettings o;
	o.name = name;
	o.password = OPER_HASH;
	o.file = "t.conf";
	o.line = line;
	return o;
}

// The record of a listen block with only a port; address, class and the other fields keep their
// initial values. The line takes part in the comparison, so it must match the line of the block in
// the test text.
ListenSettings listen_at(int line, int port)
{
	ListenSettings l;
	l.port = port;
	l.file = "t.conf";
	l.line = line;
	return l;
}

// Has no upstream yet, and the reader reports a gateway without one, so each expected gateway gets
// its upstreams added by the caller.
GatewaySettings gateway_at(const char *name, int line)
{
	GatewaySettings gw;
	gw.name = name;
	gw.file = "t.conf";
	gw.line = line;
	return gw;
}

// An upstream has its own file and line apart from those of its gateway, because messages about a
// missing host or port point at the upstream block.
UpstreamSettings upstream_at(int line, const char *host, int port, bool tls = false)
{
	UpstreamSettings up;
	up.host = host;
	up.port = port;
	up.tls = tls;
	up.file = "t.conf";
	up.line = line;
	return up;
}

// Writes the content to a new file and returns its path. The caller owns the file and has to
// unlink it.
std::string temp_file(const std::string &content)
{
	// Must be a writable array, not a pointer to a literal: mkstemp replaces the six X characters
	// in place with the name it chose.
	char path[] = "/tmp/quorvane_config_XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	// A short write would leave a cut-off configuration behind and make the parser tests fail for
	// a misleading reason, so the full length is checked. The cast gives both sides the signed
	// type that write returns.
	EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
	close(fd);
	return path;
}

// Each row gives a text and the dump of its tree. Besides the shape of the tree, a row pins the
// line numbers and that good text produces no message at all.
TEST(ConfigParser, BuildsTheTreeOfGoodTexts)
{
	struct Case {
		const char *name;
		std::string text;
		const char *tree;
	};
	const Case cases[] = {
	    {"empty file", "", ""},
	    {"directive with a quoted value", "loadmodule \"websocket\";", "loadmodule=\"websocket\"@1"},
	    {"block with a value and items", "class clients {\n\tsendq 1m;\n\tpingfreq 90;\n};\n",
	     "class=\"clients\"@1{sendq=\"1m\"@2 pingfreq=\"90\"@3}"},
	    {"nested blocks without ';' after their braces", "listen { ip *; port 443; websocket { type text; } }",
	     "listen@1{ip=\"*\"@1 port=\"443\"@1 websocket@1{type=\"text\"@1}}"},
	    {"directive without a value", "options { tls; }", "options@1{tls@1}"},
	    {"empty quoted value is a value", "info \"\";", "info=\"\"@1"},
	    {"escapes inside quotes; other backslashes stay", "info \"say \\\"hi\\\" \\\\ c:\\path\";",
	     "info=\"say \"hi\" \\ c:\\path\"@1"},
	    {"three kinds of comment", "# one\nme { // two\n name x; /* three\n four */ info y; }\n",
	     "me@2{name=\"x\"@3 info=\"y\"@4}"},
	    {"comment markers inside a bare URL and a quoted text",
	     "webredir-url https://example.test/#top;\nmotd \"a # b // c /* d\";",
	     "webredir-url=\"https://example.test/#top\"@1 motd=\"a # b // c /* d\"@2"},
	    {"a slash that starts no comment", "motd /etc/motd;", "motd=\"/etc/motd\"@1"},
	    {"stray semicolons are empty statements", ";; me { };;\n;", "me@1"},
	    {"CRLF line ends", "a 1;\r\nb 2;\r\n", "a=\"1\"@1 b=\"2\"@2"},
	    {"words end at braces and semicolons", "me{name x;}", "me@1{name=\"x\"@1}"},
	    {"braces and semicolons inside quotes", "info \"{;}\";", "info=\"{;}\"@1"},
	    {"value on the next line", "port\n6667\n;", "port=\"6667\"@1"},
	};
	for (const Case &c : cases) {
		// Adds the row's name to any failure below; without it, all rows would fail at the same
		// source line with no hint which one it was.
		SCOPED_TRACE(c.name);
		TreePtr tree = parse(c.text);
		// Has to stop the test, because the next lines read through the pointer.
		ASSERT_NE(tree, nullptr);
		EXPECT_STREQ(tree->filename, "t.conf");
		EXPECT_EQ(dump(tree->items), c.tree);
		EXPECT_TRUE(captured.empty());
		EXPECT_EQ(qrvn::config_error_count(), 0);
	}
}

// A syntax error ends the parse: no tree, one message, one counted error, even when more text
// follows.
TEST(ConfigParser, ReportsBadTextsWithFileAndLine)
{
	struct Case {
		const char *name;
		// A std::string and not a C string because of the last row, whose text contains a NUL
		// byte. There the length is given as 9, counting the NUL and the semicolon after it;
		// without the length, the text would end before the byte under test.
		std::string text;
		const char *error;
	};
	const Case cases[] = {
	    {"missing ';' between directives", "me {\n name x\n info y;\n}", "t.conf:2: missing ';' after 'name'"},
	    {"missing ';' before '}'", "set { motd m }", "t.conf:1: missing ';' after 'motd'"},
	    {"missing ';' at end of file", "loadmodule websocket", "t.conf:1: missing ';' after 'loadmodule'"},
	    {"two values", "name a b;", "t.conf:1: missing ';' after 'name'"},
	    {"unterminated quote", "me {\n info \"abc;\n}\n", "t.conf:2: unterminated quoted text"},
	    {"escaped quote leaves the text open", "info \"abc\\\";", "t.conf:1: unterminated quoted text"},
	    {"unterminated comment", "me { }\n/* never\nclosed\n", "t.conf:2: unterminated comment"},
	    {"unexpected '}'", "me { }\n}\n", "t.conf:2: unexpected '}'"},
	    {"block not closed at end of file", "set {\n motd m;\nlisten {\n port 1;\n",
	     "t.conf:3: block 'listen' is not closed at end of file"},
	    {"brace without a name", "{ a; }", "t.conf:1: unexpected '{' without a block name before it"},
	    {"quoted name", "\"me\" { }", "t.conf:1: expected a directive name, found quoted text \"me\""},
	    {"NUL byte", std::string("a 1;\nb \0;", 9), "t.conf:2: NUL byte in the file"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TreePtr tree = parse(c.text);
		EXPECT_EQ(tree, nullptr);
		// Comparing with a vector of one element also fails on a second message, so a parser that
		// went on and reported follow-up errors would not pass.
		EXPECT_EQ(captured, std::vector<std::string>{std::string("[error] ") + c.error});
		EXPECT_EQ(qrvn::config_error_count(), 1);
	}
}

// Every node points back to its ConfigFile, so code that is handed a single node, such as a listen
// option meant for a module, can still name the file. The test checks a node at each of three
// depths.
TEST(ConfigParser, EveryNodeKnowsItsFile)
{
	TreePtr tree = parse("listen { port 1; options { tls; } }");
	ASSERT_NE(tree, nullptr);
	const ConfigNode *listen = tree->items;
	EXPECT_EQ(listen->file, tree.get());
	EXPECT_EQ(listen->items->file, tree.get());
	// From listen down to its first item "port", on to the sibling "options", then down to "tls".
	EXPECT_EQ(listen->items->next->items->file, tree.get());
}

TEST(ConfigParser, DeepNestingNeitherOverflowsTheStackNorLeaks)
{
	/* Far deeper than any real file; a recursive parser or release would run out of stack. */
	constexpr size_t depth = 200000;
	std::string open_only;
	for (size_t i = 0; i < depth; i++)
		open_only += "a{";
	// Here the parser has to give up with 200000 blocks open and release the nodes it has built so
	// far. Still only one message is expected, for the innermost block.
	EXPECT_EQ(parse(open_only), nullptr);
	EXPECT_EQ(captured, std::vector<std::string>{"[error] t.conf:1: block 'a' is not closed at end of file"});

	// The same text with as many closing braces parses. The tree is released at the end of the
	// test through config_free, which therefore has to manage this depth too.
	TreePtr tree = parse(open_only + std::string(depth, '}'));
	ASSERT_NE(tree, nullptr);
	size_t levels = 0;
	// Walks down in a loop, one step for each nested block. dump would recurse once per level,
	// which is the very thing this test must avoid.
	for (const ConfigNode *n = tree->items; n; n = n->items)
		levels++;
	EXPECT_EQ(levels, depth);
}

TEST(ConfigParser, ReadsAFile)
{
	std::string path = temp_file("me {\n name \"irc.file.test\";\n}\n");
	// config_parse_file is called directly, without the parse helper, so capturing has to be
	// started by hand.
	capture_messages();
	TreePtr tree(qrvn::config_parse_file(path.c_str()));
	// Removed before the first ASSERT, so that a failing test leaves no file in /tmp. The parser
	// has read the file by then, and the checks below need only the tree and the path text.
	unlink(path.c_str());
	ASSERT_NE(tree, nullptr);
	EXPECT_EQ(std::string(tree->filename), path);
	EXPECT_EQ(dump(tree->items), "me@1{name=\"irc.file.test\"@2}");
}

TEST(ConfigParser, ErrorsInAFileNameTheFile)
{
	std::string path = temp_file("me {\n name x\n}\n");
	capture_messages();
	EXPECT_EQ(qrvn::config_parse_file(path.c_str()), nullptr);
	unlink(path.c_str());
	EXPECT_EQ(captured, std::vector<std::string>{"[error] " + path + ":2: missing ';' after 'name'"});
}

TEST(ConfigParser, ReportsAnUnreadableFile)
{
	struct Case {
		const char *name;
		const char *path;
		const char *error;
	};
	// No line number appears in these messages because no line has been read. On Linux, opening a
	// directory for reading only can succeed and the failure comes when reading it; the second row
	// asks for the same "cannot open" wording all the same. The reasons after the colon are the
	// system's texts for ENOENT and EISDIR.
	const Case cases[] = {
	    {"missing", "/nonexistent/quorvane.conf",
	     "[error] /nonexistent/quorvane.conf: cannot open: No such file or directory"},
	    {"directory", "/tmp", "[error] /tmp: cannot open: Is a directory"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		capture_messages();
		EXPECT_EQ(qrvn::config_parse_file(c.path), nullptr);
		EXPECT_EQ(captured, std::vector<std::string>{c.error});
	}
}

TEST(ConfigSettings, AnEmptyFileGivesTheRecordDefaults)
{
	/* The table's defaults and the records' initial values must not drift apart. */
	Read r = read_settings("");
	EXPECT_EQ(r.errors, 0);
	// Compares the whole record, so a default changed in only one of the two places fails here.
	EXPECT_EQ(r.settings, defaults());

	// A null tree counts as an empty file: no error, and the defaults, including the class
	// "clients".
	Read null_tree;
	EXPECT_EQ(qrvn::config_read_settings(nullptr, null_tree.settings), 0);
	EXPECT_EQ(null_tree.settings, defaults());
}

// Each row lists only what its text changes against the defaults. As the whole record is compared,
// a directive that also touched some other field would fail its row.
TEST(ConfigSettings, StoresGoodSettings)
{
	struct Case {
		const char *name;
		const char *text;
		std::function<void(ServerSettings &)> expect; /* applied to the defaults */
		// The empty initial value lets a row leave the messages out, which then means that none
		// may appear. Rows that name some expect warnings, since the number of errors has to be 0
		// in every row.
		std::vector<std::string> messages = {};
	};
	const Case cases[] = {
	    {"me block", "me { name \"irc.quorvane.test\"; info \"Test server\"; }",
	     [](ServerSettings &s) {
		     s.me_name = "irc.quorvane.test";
		     s.me_info = "Test server";
	     }},
	    {"class clients with size suffixes",
	     "class clients { sendq 2m; recvq 16K; pingfreq 30; flood-control no; }",
	     [](ServerSettings &s) {
		     // The suffixes multiply by 1024 and may be upper or lower case: 2m is 2097152 and 16K
		     // is 16384. The block changes the class "clients" that is already there and adds no
		     // second one.
		     s.classes[0] = {"clients", 2 * 1024 * 1024, 16 * 1024, 30, false};
	     }},
	    {"sizes at the bounds", "class clients { sendq 1g; recvq 512; }",
	     [](ServerSettings &s) {
		     // The largest sendq, 1073741824, and the smallest recvq, 512: both ends of a range
		     // are allowed values. One step beyond is tested among the bad settings.
		     s.classes[0].sendq = 1024u * 1024 * 1024;
		     s.classes[0].recvq = 512;
	     }},
	    {"a new class keeps the defaults it does not set", "class bench { flood-control no; }",
	     [](ServerSettings &s) {
		     // The defaults are written out as numbers here, so this row fails when a default is
		     // changed, even if table and record change together. "clients" stays first and the
		     // new class follows it.
		     s.classes.push_back({"bench", 3000000, 8000, 90, false});
	     }},
	    {"class limits", "class clients { maxperip 3; maxclients 500; }",
	     [](ServerSettings &s) {
		     s.classes[0].maxperip = 3;
		     s.classes[0].maxclients = 500;
	     }},
	    {"channels per user", "set { maxchannels 5; }", [](ServerSettings &s) { s.maxchannels = 5; }},
	    {"oper blocks with masks and rights",
	     "oper boss { password \"" OPER_HASH
	     "\"; mask \"*@127.0.0.1\"; mask ~ops@*.example; allow { kill; die; } }\n"
	     "oper helper { password \"" OPER_HASH "\"; }",
	     [](ServerSettings &s) {
		     OperSettings boss = oper_at(1, "boss");
		     // Masks add up in file order, unlike a plain directive given twice, where the last
		     // one counts.
		     boss.masks = {"*@127.0.0.1", "~ops@*.example"};
		     boss.can_kill = true;
		     boss.can_die = true;
		     s.opers = {boss, oper_at(2, "helper")};
	     }},
	    {"plain listen", "\nlisten { port 6667; }", [](ServerSettings &s) { s.listens = {listen_at(2, 6667)}; }},
	    {"TLS listen",
	     "listen { ip 127.0.0.1; port 6697; options { tls; } tls-options { certificate \"a.crt\"; key a.key; } }",
	     [](ServerSettings &s) {
		     ListenSettings l = listen_at(1, 6697);
		     l.ip = "127.0.0.1";
		     l.tls = true;
		     // Paths are stored as written; the reader neither resolves them nor looks for the
		     // files.
		     l.certificate = "a.crt";
		     l.key = "a.key";
		     s.listens = {l};
	     }},
	    {"IPv6 listen in a class defined later", "listen { ip ::1; port 7000; class bench; }\nclass bench { }",
	     [](ServerSettings &s) {
		     ListenSettings l = listen_at(1, 7000);
		     l.ip = "::1";
		     // The class is defined only after this block, so the name can be looked up only once
		     // the whole file has been read. A check made while reading the listen block would
		     // reject this text.
		     l.class_name = "bench";
		     s.listens = {l};
		     s.classes.push_back({"bench", 3000000, 8000, 90, true});
	     }},
	    {"same port on two addresses", "listen { ip 127.0.0.1; port 6667; }\nlisten { ip ::1; port 6667; }",
	     [](ServerSettings &s) {
		     ListenSettings a = listen_at(1, 6667);
		     a.ip = "127.0.0.1";
		     ListenSettings b = listen_at(2, 6667);
		     b.ip = "::1";
		     s.listens = {a, b};
	     }},
	    {"nick character sets with latin1", "set { allowed-nickchars \"utf8 latin1\"; }",
	     [](ServerSettings &s) {
		     s.nickchar_sets = {"utf8", "latin1"};
		     // latin1 is the set that raises this flag; the row with utf8 and ascii below leaves
		     // it at 0.
		     s.non_utf8_nick_chars_in_use = 1;
	     }},
	    {"disabled capabilities, commas, a repeat", "set { disabled-capabilities \"batch,setname batch\"; }",
	     [](ServerSettings &s) {
		     // Commas and spaces both separate names, and a name given again is dropped without a
		     // warning; the order is that of first appearance.
		     s.disabled_capabilities = {"batch", "setname"};
	     }},
	    {"UTF-8 compatible sets, commas, a repeat", "set { allowed-nickchars \"utf8,ascii, utf8\"; }",
	     [](ServerSettings &s) {
		     // The comma followed by a space does not produce an empty name between them.
		     s.nickchar_sets = {"utf8", "ascii"};
	     }},
	    {"channel characters any", "set { allowed-channelchars any; }",
	     [](ServerSettings &s) { s.allowed_channelchars = 1; }},
	    {"channel characters ascii", "set { allowed-channelchars ascii; }",
	     [](ServerSettings &s) { s.allowed_channelchars = 2; }},
	    {"the rest of set, in two blocks",
	     "set { dns-lookups no; webredir-url \"https://example.test/chat?x=1#y\"; }\n"
	     "set { motd \"motd.txt\"; registration-timeout 5; }",
	     [](ServerSettings &s) {
		     // Several set blocks fill the same record; the second adds to the first and does not
		     // start over.
		     s.dns_lookups = false;
		     s.registration_timeout = 5;
		     s.webredir_url = "https://example.test/chat?x=1#y";
		     s.motd_file = "motd.txt";
	     }},
	    {"web client and logging", "set { web-client yes; log-file \"log/q.log\"; log-level warning; }",
	     [](ServerSettings &s) {
		     s.web_client = true;
		     s.log_file = "log/q.log";
		     s.log_level = ULOG_WARNING;
	     }},
	    {"every log level",
	     "set { log-level debug; log-level fatal; }",
	     [](ServerSettings &s) { s.log_level = ULOG_FATAL; },
	     {"[warning] t.conf:1: set::log-level is given again (first at line 1); the last one counts"}},
	    {"modules in order", "loadmodule websocket;\nloadmodule \"webredir\";",
	     [](ServerSettings &s) {
		     s.modules = {"websocket", "webredir"};
	     }},
	    {"a module loaded twice",
	     "loadmodule websocket;\nloadmodule websocket;",
	     [](ServerSettings &s) { s.modules = {"websocket"}; },
	     {"[warning] t.conf:2: module 'websocket' is already loaded; this loadmodule is ignored"}},
	    {"a directive given twice",
	     "me {\n info one;\n info two;\n}",
	     [](ServerSettings &s) { s.me_info = "two"; },
	     {"[warning] t.conf:3: me::info is given again (first at line 2); the last one counts"}},
	    {"a gateway with every directive, and a listener relaying through it",
	     "gateway net {\n"
	     " upstream { host irc1.example.net; port 6697; tls; password up-pass; bind 192.0.2.9; }\n"
	     " upstream { host 2001:db8::1; port 6667; }\n"
	     " webirc-password \"secret\";\n"
	     " webirc-gateway web;\n"
	     " connect-timeout 3;\n"
	     " balance round-robin;\n"
	     " verify-certificate no;\n"
	     " username \"~%i\";\n"
	     " realname \"%n via the web\";\n"
	     " throttle 4;\n"
	     "}\n"
	     "listen { port 8097; gateway net; }",
	     [](ServerSettings &s) {
		     // The line numbers follow the \n in the text: gateway on 1, its upstreams on 2 and 3,
		     // the closing brace on 12 and the listen block on 13.
		     GatewaySettings gw = gateway_at("net", 1);
		     gw.upstreams = {upstream_at(2, "irc1.example.net", 6697, true),
		                     upstream_at(3, "2001:db8::1", 6667)};
		     gw.upstreams[0].password = "up-pass";
		     gw.upstreams[0].bind = "192.0.2.9";
		     gw.webirc_password = "secret";
		     gw.webirc_gateway = "web";
		     gw.connect_timeout = 3;
		     gw.balance = qrvn::BALANCE_ROUND_ROBIN;
		     gw.verify_certificate = false;
		     // The escapes %i and %n are stored unexpanded; reading the settings puts nothing in
		     // their place.
		     gw.username = "~%i";
		     gw.realname = "%n via the web";
		     gw.throttle = 4;
		     s.gateways = {gw};
		     ListenSettings l = listen_at(13, 8097);
		     l.gateway = "net";
		     s.listens = {l};
	     }},
	    {"a gateway's defaults, a name without a dot, and two gateways",
	     "gateway a { upstream { host localhost; port 6667; } }\n"
	     "gateway b { upstream { host 127.0.0.1; port 1; } balance first; }",
	     [](ServerSettings &s) {
		     // An upstream host needs no dot, so "localhost" passes, while me::name without a dot
		     // is refused. Gateway b spells out "balance first" and still equals the default
		     // record, which pins that as the default.
		     GatewaySettings a = gateway_at("a", 1);
		     a.upstreams = {upstream_at(1, "localhost", 6667)};
		     GatewaySettings b = gateway_at("b", 2);
		     b.upstreams = {upstream_at(2, "127.0.0.1", 1)};
		     s.gateways = {a, b};
	     }},
	    {"TLS options without tls",
	     "listen { port 6667; tls-options { certificate c; key k; } }",
	     [](ServerSettings &s) {
		     // The certificate and key are stored although the listener stays plain, because tls
		     // is false without options { tls; }. The user gets a warning and not an error.
		     ListenSettings l = listen_at(1, 6667);
		     l.certificate = "c";
		     l.key = "k";
		     s.listens = {l};
	     },
	     {"[warning] t.conf:1: listen on port 6667 has tls-options but no options { tls; }: it is plain"}},
	    {"balancers of a listener",
	     "listen { port 6667;\n options { proxy-protocol { from 10.0.0.5; from 2001:db8::/48; from ::ffff:0:0/97; "
	     "} }\n}",
	     [](ServerSettings &s) {
		     ListenSettings l = listen_at(1, 6667);
		     // The networks are kept as text and in file order. The last one is just short of a
		     // warning: ::ffff:0:0/96 holds every IPv4-mapped address, while /97 holds only the
		     // lower half of them, up to 127.255.255.255.
		     l.proxy_from = {"10.0.0.5", "2001:db8::/48", "::ffff:0:0/97"};
		     l.proxy_line = 2;
		     s.listens = {l};
	     }},
	    {"proxy-protocol trusting no balancer",
	     "listen { port 6667;\n options { proxy-protocol { } }\n}",
	     [](ServerSettings &s) {
		     // The line is recorded even though the list of balancers is empty, so the record
		     // still shows that the directive was there and where to point a message.
		     ListenSettings l = listen_at(1, 6667);
		     l.proxy_line = 2;
		     s.listens = {l};
	     },
	     {"[warning] t.conf:2: listen on port 6667 has proxy-protocol without a from: it trusts no balancer and "
	      "reads no PROXY header; name each balancer: proxy-protocol { from 10.0.0.5; }"}},
	    {"proxy-protocol trusting every peer",
	     "listen { port 6697; options { proxy-protocol { from 0.0.0.0/0; from 10.0.0.0/8; from ::/0; from "
	     "::ffff:0:0/96; } } }",
	     [](ServerSettings &s) {
		     ListenSettings l = listen_at(1, 6697);
		     l.proxy_from = {"0.0.0.0/0", "10.0.0.0/8", "::/0", "::ffff:0:0/96"};
		     l.proxy_line = 1;
		     s.listens = {l};
	     },
	     {"[warning] t.conf:1: listen on port 6697 trusts every IPv4 address with proxy-protocol::from 0.0.0.0/0: "
	      "any client that connects can give itself any address in a PROXY header; name only the balancers",
	      "[warning] t.conf:1: listen on port 6697 trusts every address with proxy-protocol::from ::/0: any client "
	      "that connects can give itself any address in a PROXY header; name only the balancers",
	      "[warning] t.conf:1: listen on port 6697 trusts every IPv4 address with proxy-protocol::from "
	      "::ffff:0:0/96: any client that connects can give itself any address in a PROXY header; name only the "
	      "balancers"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Read r = read_settings(c.text);
		// Built anew for each row, so changes made by one row do not reach the next.
		ServerSettings expected = defaults();
		c.expect(expected);
		EXPECT_EQ(r.errors, 0);
		EXPECT_EQ(r.settings, expected);
		EXPECT_EQ(captured, c.messages);
	}
}

// Unlike the parser, the reader goes on after an error, so one row may expect several messages.
// Their order counts as well.
TEST(ConfigSettings, ReportsBadSettingsWithFileAndLine)
{
	struct Case {
		const char *name;
		const char *text;
		// Written without the "[error] " prefix, which the loop adds. Some single mistakes give
		// two entries: a refused port leaves the port unset, so the check at the end of the listen
		// block also reports a listener without a port.
		std::vector<std::string> errors;
	};
	// The overflow rows are chosen so that a wrapped product would pass the range check.
	// 17592186044417 is 2^44 + 1, and times 2^20 it is 2^64 + 2^20, which wraps to 1048576, a
	// permitted size. 17179869185g wraps to 1073741824, exactly the upper bound. So the range has
	// to be checked in a way that does not rely on the wrapped product. 1048577k does not wrap and
	// is only 1024 above the bound. For passwords, the expected messages leave the refused value
	// out, where other messages quote it.
	const Case cases[] = {
	    {"unknown top-level block", "frobnicate { x 1; }", {"t.conf:1: unknown block 'frobnicate'"}},
	    {"unknown top-level directive", "\nfrobnicate 1;", {"t.conf:2: unknown directive 'frobnicate'"}},
	    {"unknown directive in set", "set { colour blue; }", {"t.conf:1: unknown directive 'set::colour'"}},
	    {"a misspelt directive gets the nearest name",
	     "listen { port 1; prot 2; }",
	     {"t.conf:1: unknown directive 'listen::prot'; did you mean 'port'?"}},
	    {"a misspelt set directive",
	     "set { web_client yes; }",
	     {"t.conf:1: unknown directive 'set::web_client'; did you mean 'web-client'?"}},
	    {"a misspelt top-level block", "clas c { }", {"t.conf:1: unknown directive 'clas'; did you mean 'class'?"}},
	    {"names of another block are not offered", "me { port 1; }", {"t.conf:1: unknown directive 'me::port'"}},
	    {"log level not a level",
	     "set { log-level loud; }",
	     {"t.conf:1: set::log-level must be one of debug, info, warning, error, fatal, not 'loud'"}},
	    {"unknown block inside me", "me { x { y; } }", {"t.conf:1: unknown block 'me::x'"}},
	    {"nested name at top level", "listen::options { c; }", {"t.conf:1: unknown block 'listen::options'"}},
	    {"nested name inside a block", "me { me::name x; }", {"t.conf:1: unknown directive 'me::me::name'"}},
	    {"unknown plain directive inside listen",
	     "listen { port 1; bogus 2; }",
	     {"t.conf:1: unknown directive 'listen::bogus'"}},
	    {"unknown directive in tls-options",
	     "listen { port 1; tls-options { cert c; } }",
	     {"t.conf:1: unknown directive 'listen::tls-options::cert'"}},
	    {"not a number",
	     "class clients { pingfreq 9o; }",
	     {"t.conf:1: class::pingfreq must be a number, not '9o'"}},
	    {"below the bounds",
	     "class clients { pingfreq 0; }",
	     {"t.conf:1: class::pingfreq is out of range: must be from 1 to 86400, not '0'"}},
	    {"registration timeout of zero",
	     "set { registration-timeout 0; }",
	     {"t.conf:1: set::registration-timeout is out of range: must be from 1 to 3600, not '0'"}},
	    {"size above the bounds",
	     "class clients { sendq 2g; }",
	     {"t.conf:1: class::sendq is out of range: must be from 1024 to 1073741824, not '2g'"}},
	    {"size whose megabytes overflow a 64-bit product",
	     "class c { sendq 17592186044417m; }",
	     {"t.conf:1: class::sendq is out of range: must be from 1024 to 1073741824, not '17592186044417m'"}},
	    {"size whose gigabytes overflow a 64-bit product",
	     "class c {\n sendq 17179869185g;\n}",
	     {"t.conf:2: class::sendq is out of range: must be from 1024 to 1073741824, not '17179869185g'"}},
	    {"receive queue whose megabytes overflow",
	     "class c { recvq 17592186044417m; }",
	     {"t.conf:1: class::recvq is out of range: must be from 512 to 1073741824, not '17592186044417m'"}},
	    {"receive queue one gigabyte and one kilobyte",
	     "class c { recvq 1048577k; }",
	     {"t.conf:1: class::recvq is out of range: must be from 512 to 1073741824, not '1048577k'"}},
	    {"size too large for any number",
	     "class clients { recvq 99999999999999999999k; }",
	     {"t.conf:1: class::recvq must be a size in bytes (k, m and g may follow), not '99999999999999999999k'"}},
	    {"size suffix alone",
	     "class clients { recvq k; }",
	     {"t.conf:1: class::recvq must be a size in bytes (k, m and g may follow), not 'k'"}},
	    {"suffix on a plain number",
	     "class clients { pingfreq 1k; }",
	     {"t.conf:1: class::pingfreq must be a number, not '1k'"}},
	    {"negative port",
	     "listen { port -1; }",
	     {"t.conf:1: listen::port must be a number, not '-1'",
	      "t.conf:1: listen block without a port: listen { ip *; port 6667; }"}},
	    {"port above 65535",
	     "listen { port 65536; }",
	     {"t.conf:1: listen::port is out of range: must be from 1 to 65535, not '65536'",
	      "t.conf:1: listen block without a port: listen { ip *; port 6667; }"}},
	    {"listen without port",
	     "listen {\n ip *;\n}",
	     {"t.conf:1: listen block without a port: listen { ip *; port 6667; }"}},
	    {"listen naming a missing class",
	     "listen { port 1; class nope; }",
	     {"t.conf:1: listen::class 'nope' names no class"}},
	    {"TLS listen without certificate",
	     "listen { port 6697; options { tls; } tls-options { key k; } }",
	     {"t.conf:1: TLS listen on port 6697 needs listen::tls-options::certificate and listen::tls-options::key"}},
	    {"bad address",
	     "listen { ip 300.1.1.1; port 1; }",
	     {"t.conf:1: listen::ip must be '*' or an IPv4 or IPv6 address, not '300.1.1.1'"}},
	    {"same address and port twice",
	     "listen { port 6667; }\nlisten { port 6667; }",
	     {"t.conf:2: listen on * port 6667 is already defined at t.conf:1"}},
	    {"listen with a value", "listen 6667 { port 6667; }", {"t.conf:1: listen takes no value (not '6667')"}},
	    {"tls with a value",
	     "listen { port 1; options { tls yes; } }",
	     {"t.conf:1: listen::options::tls takes no value (not 'yes')"}},
	    {"directive written as a block",
	     "listen {\n port { 1; }\n}",
	     {"t.conf:2: listen::port is a directive, not a block",
	      "t.conf:1: listen block without a port: listen { ip *; port 6667; }"}},
	    {"empty text", "me { name \"\"; }", {"t.conf:1: me::name specified without a value"}},
	    {"missing value in set", "set {\n motd;\n}", {"t.conf:2: set::motd specified without a value"}},
	    {"missing value at top level", "loadmodule;", {"t.conf:1: loadmodule specified without a value"}},
	    {"missing value in a nested block",
	     "listen { port 1; tls-options { key; } }",
	     {"t.conf:1: listen::tls-options::key specified without a value"}},
	    {"text too long",
	     "me { name aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.test; }",
	     {"t.conf:1: me::name is too long (at most 63 characters)"}},
	    {"server name with a space",
	     "me { name \"irc example\"; }",
	     {"t.conf:1: me::name must be a host name such as irc.example.net, not 'irc example'"}},
	    {"server name without a dot",
	     "me { name irc; }",
	     {"t.conf:1: me::name must be a host name such as irc.example.net, not 'irc'"}},
	    {"server name ending in a dot",
	     "me { name irc.example.; }",
	     {"t.conf:1: me::name must be a host name such as irc.example.net, not 'irc.example.'"}},
	    {"yes or no",
	     "set { dns-lookups maybe; }",
	     {"t.conf:1: set::dns-lookups must be 'yes' or 'no', not 'maybe'"}},
	    {"yes or no is case-sensitive",
	     "class clients { flood-control YES; }",
	     {"t.conf:1: class::flood-control must be 'yes' or 'no', not 'YES'"}},
	    {"unknown enum value",
	     "set { allowed-channelchars latin1; }",
	     {"t.conf:1: set::allowed-channelchars must be one of utf8, any, ascii, not 'latin1'"}},
	    {"unknown character set",
	     "set { allowed-nickchars \"utf8 klingon\"; }",
	     {"t.conf:1: unknown character set 'klingon' in set::allowed-nickchars (known: utf8, ascii, latin1)"}},
	    {"unknown capability",
	     "set { disabled-capabilities \"echo-message sasl\"; }",
	     {"t.conf:1: unknown capability 'sasl' in set::disabled-capabilities (known: server-time, message-tags, "
	      "echo-message, multi-prefix, away-notify, extended-monitor, invite-notify, batch, labeled-response, "
	      "userhost-in-names, cap-notify, setname)"}},
	    {"character set list of separators only",
	     "set { allowed-nickchars \" , \"; }",
	     {"t.conf:1: set::allowed-nickchars lists no character set"}},
	    {"URL of another scheme",
	     "set { webredir-url ftp://example.test/; }",
	     {"t.conf:1: set::webredir-url must be an http:// or https:// URL without spaces or control characters, "
	      "not 'ftp://example.test/'"}},
	    {"URL with a space",
	     "set { webredir-url \"https://example.test/ x\"; }",
	     {"t.conf:1: set::webredir-url must be an http:// or https:// URL without spaces or control characters, "
	      "not 'https://example.test/ x'"}},
	    {"URL that would add a header",
	     "set { webredir-url \"https://example.test/\rSet-Cookie: a=b\"; }",
	     {"t.conf:1: set::webredir-url must be an http:// or https:// URL without spaces or control characters, "
	      "not 'https://example.test/\rSet-Cookie: a=b'"}},
	    {"URL of a scheme alone",
	     "set { webredir-url https://; }",
	     {"t.conf:1: set::webredir-url must be an http:// or https:// URL without spaces or control characters, "
	      "not 'https://'"}},
	    {"module name with a path",
	     "loadmodule \"../evil\";",
	     {"t.conf:1: loadmodule must be a module name of letters, digits, '-' and '_', not '../evil'"}},
	    {"a clear password, never repeated in the message, is one error",
	     "oper a { password hunter2; }",
	     {"t.conf:1: oper::password must be a hash printed by quorvane --mkpasswd, not a clear password"}},
	    {"a clear connection password, never repeated in the message",
	     "class a { password hunter2; }\nlisten { port 6667; password \"hunter2\"; }",
	     {"t.conf:1: class::password must be a hash printed by quorvane --mkpasswd, not a clear password",
	      "t.conf:2: listen::password must be a hash printed by quorvane --mkpasswd, not a clear password"}},
	    {"a hash with too few rounds",
	     "oper a { password \"$pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw==$5RUHDgNTp9sBOWGYS4e6u57cz/Sq3/"
	     "TQgaDP/8MW6L8=\"; }",
	     {"t.conf:1: oper::password must be a hash printed by quorvane --mkpasswd, not a clear password"}},
	    {"an oper without a password",
	     "\noper a { mask *@*; }",
	     {"t.conf:2: oper 'a' needs a password: oper a { password \"HASH\"; } with a HASH printed by quorvane "
	      "--mkpasswd"}},
	    {"an oper without a name",
	     "oper { password \"" OPER_HASH "\"; }",
	     {"t.conf:1: oper needs a name: oper NAME { ... }"}},
	    {"an oper defined twice",
	     "oper a { password \"" OPER_HASH "\"; }\noper a { password \"" OPER_HASH "\"; }",
	     {"t.conf:2: oper 'a' is already defined at t.conf:1"}},
	    {"a mask without a user",
	     "oper a { password \"" OPER_HASH "\"; mask host.example; mask @h; mask \"u@h x\"; }",
	     {"t.conf:1: oper::mask must be user@host (* and ? match any text), not 'host.example'",
	      "t.conf:1: oper::mask must be user@host (* and ? match any text), not '@h'",
	      "t.conf:1: oper::mask must be user@host (* and ? match any text), not 'u@h x'"}},
	    {"a right with a value",
	     "oper a { password \"" OPER_HASH "\"; allow { kill yes; } }",
	     {"t.conf:1: oper::allow::kill takes no value (not 'yes')"}},
	    {"an unknown right",
	     "oper a { password \"" OPER_HASH "\"; allow { kline; } }",
	     {"t.conf:1: unknown directive 'oper::allow::kline'"}},
	    {"negative limits and no channels",
	     "class clients { maxperip -1; maxclients 1000001; }\nset { maxchannels 0; }",
	     {"t.conf:1: class::maxperip must be a number, not '-1'",
	      "t.conf:1: class::maxclients is out of range: must be from 0 to 1000000, not '1000001'",
	      "t.conf:2: set::maxchannels is out of range: must be from 1 to 1000, not '0'"}},
	    {"class without a name", "class { sendq 1k; }", {"t.conf:1: class needs a name: class NAME { ... }"}},
	    {"class defined twice", "class a { }\nclass a { }", {"t.conf:2: class 'a' is already defined at t.conf:1"}},
	    {"clients redefined twice",
	     "class clients { }\nclass clients { }",
	     {"t.conf:2: class 'clients' is already defined at t.conf:1"}},
	    {"gateway without a name",
	     "gateway { upstream { host a.b; port 1; } }",
	     {"t.conf:1: gateway needs a name: gateway NAME { ... }"}},
	    {"gateway defined twice",
	     "gateway g { upstream { host a.b; port 1; } }\ngateway g { upstream { host a.b; port 1; } }",
	     {"t.conf:2: gateway 'g' is already defined at t.conf:1"}},
	    {"gateway without upstream",
	     "gateway g {\n webirc-password x;\n}",
	     {"t.conf:1: gateway 'g' has no upstream: gateway NAME { upstream { host irc.example.net; port 6667; } }"}},
	    {"upstream without a port",
	     "gateway g {\n upstream { host a.b; }\n}",
	     {"t.conf:2: gateway 'g' has an upstream without a port: upstream { host irc.example.net; port 6667; }"}},
	    {"upstream without a host",
	     "gateway g { upstream {\n port 6667; } }",
	     {"t.conf:1: gateway 'g' has an upstream without a host: upstream { host irc.example.net; port 6667; }"}},
	    {"listener naming no gateway",
	     "gateway g { upstream { host a.b; port 1; } }\nlisten { port 6667; gateway h; }",
	     {"t.conf:2: listen::gateway 'h' names no gateway"}},
	    {"gateway options out of their range",
	     "gateway g {\n upstream { host a.b; port 1; bind a.b; }\n username \"%n %i\";\n throttle 0;\n}",
	     {"t.conf:2: gateway::upstream::bind must be an IPv4 or IPv6 address, not 'a.b'",
	      "t.conf:3: gateway::username must be letters, digits, '-', '_', '.', '~' and the escapes %i, %n and %h, "
	      "not '%n %i'",
	      "t.conf:4: gateway::throttle is out of range: must be from 1 to 1000, not '0'"}},
	    {"upstream host with a space",
	     "gateway g { upstream { host \"irc example\"; port 1; } }",
	     {"t.conf:1: gateway::upstream::host must be a host name such as irc.example.net or an address, not "
	      "'irc example'",
	      "t.conf:1: gateway 'g' has an upstream without a host: upstream { host irc.example.net; port 6667; }"}},
	    {"upstream host with an empty label",
	     "gateway g { upstream { host irc..example; port 1; } }",
	     {"t.conf:1: gateway::upstream::host must be a host name such as irc.example.net or an address, not "
	      "'irc..example'",
	      "t.conf:1: gateway 'g' has an upstream without a host: upstream { host irc.example.net; port 6667; }"}},
	    {"upstream port out of range",
	     "gateway g { upstream { host a.b; port 65536; } }",
	     {"t.conf:1: gateway::upstream::port is out of range: must be from 1 to 65535, not '65536'",
	      "t.conf:1: gateway 'g' has an upstream without a port: upstream { host irc.example.net; port 6667; }"}},
	    {"upstream tls with a value",
	     "gateway g { upstream { host a.b; port 1; tls yes; } }",
	     {"t.conf:1: gateway::upstream::tls takes no value (not 'yes')"}},
	    {"WEBIRC password that would split the line",
	     "gateway g { upstream { host a.b; port 1; } webirc-password \"two words\"; }",
	     {"t.conf:1: gateway::webirc-password must be one word without spaces or control characters, not "
	      "starting with ':', not 'two words'"}},
	    {"WEBIRC gateway name that would end the parameters",
	     "gateway g { upstream { host a.b; port 1; } webirc-gateway \":web\"; }",
	     {"t.conf:1: gateway::webirc-gateway must be one word without spaces or control characters, not "
	      "starting with ':', not ':web'"}},
	    {"connect timeout of zero",
	     "gateway g { upstream { host a.b; port 1; } connect-timeout 0; }",
	     {"t.conf:1: gateway::connect-timeout is out of range: must be from 1 to 300, not '0'"}},
	    {"unknown balance",
	     "gateway g { upstream { host a.b; port 1; } balance random; }",
	     {"t.conf:1: gateway::balance must be one of first, round-robin, not 'random'"}},
	    {"verify-certificate not yes or no",
	     "gateway g { upstream { host a.b; port 1; } verify-certificate maybe; }",
	     {"t.conf:1: gateway::verify-certificate must be 'yes' or 'no', not 'maybe'"}},
	    {"unknown directive in an upstream",
	     "gateway g { upstream { host a.b; port 1; weight 2; } }",
	     {"t.conf:1: unknown directive 'gateway::upstream::weight'"}},
	    {"every error counted",
	     "me { name \"\"; }\nset { dns-lookups 2; }\nlisten { port 0; }",
	     {"t.conf:1: me::name specified without a value",
	      "t.conf:2: set::dns-lookups must be 'yes' or 'no', not '2'",
	      "t.conf:3: listen::port is out of range: must be from 1 to 65535, not '0'",
	      "t.conf:3: listen block without a port: listen { ip *; port 6667; }"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Read r = read_settings(c.text);
		std::vector<std::string> expected;
		for (const std::string &e : c.errors)
			expected.push_back("[error] " + e);
		// The whole list is compared, so an extra warning fails a row just as a missing error
		// does.
		EXPECT_EQ(captured, expected);
		EXPECT_EQ(r.errors, static_cast<int>(c.errors.size()));
		// Two separate numbers must agree: the count returned for this one read and the running
		// count of the message code. They can be compared because parse has reset the running
		// count and a text that parses adds nothing to it.
		EXPECT_EQ(qrvn::config_error_count(), static_cast<int>(c.errors.size()));
	}
}

/* Two listeners on one port that the kernel would not let both bind, as the listener binds them ('*' dual-stack,
 * '::' IPv6 only), are a clash naming both blocks; those it would are fine. */
TEST(ConfigSettings, OverlappingListenersClash)
{
	struct Case {
		const char *name;
		const char *first;
		const char *second;
		// Tells why the pair clashes and ends up inside the expected message; it always names the
		// wider of the two addresses, whichever comes first in the file.
		const char *reason; /* "" when both may listen */
	};
	// Wildcards stand first in some rows and second in others, because a check that looks only at
	// the earlier block would miss half of them. "::1" and "0:0::1" differ as text, so addresses
	// must be compared in parsed form; two blocks with identical text get the "already defined"
	// message tested above instead.
	const Case cases[] = {
	    {"every address and one IPv4 address", "*", "127.0.0.1",
	     "'*' takes the port on every IPv4 and IPv6 address"},
	    {"one IPv6 address and every address", "::1", "*", "'*' takes the port on every IPv4 and IPv6 address"},
	    {"every address and every IPv4 address", "*", "0.0.0.0",
	     "'*' takes the port on every IPv4 and IPv6 address"},
	    {"every address and every IPv6 address", "::", "*", "'*' takes the port on every IPv4 and IPv6 address"},
	    {"every IPv4 address and one", "0.0.0.0", "127.0.0.1", "'0.0.0.0' takes the port on every IPv4 address"},
	    {"one IPv6 address and every one", "::1", "::", "'::' takes the port on every IPv6 address"},
	    {"one address written two ways", "::1", "0:0::1", "both are the same address"},
	    {"IPv4 and IPv6 wildcards, the IPv6 one IPv6-only", "0.0.0.0", "::", ""},
	    {"every IPv6 address and one IPv4 address", "::", "127.0.0.1", ""},
	    {"two IPv4 addresses", "127.0.0.1", "127.0.0.2", ""},
	    {"IPv4 and IPv6 loopback", "127.0.0.1", "::1", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The third block repeats the second address on port 6668. It must never add a message,
		// since listeners on different ports cannot clash.
		const std::string text = std::string("listen { ip ") + c.first + "; port 6667; }\nlisten { ip " +
		                         c.second + "; port 6667; }\nlisten { ip " + c.second + "; port 6668; }";
		Read r = read_settings(text.c_str());
		std::vector<std::string> expected;
		if (*c.reason)
			expected.push_back(std::string("[error] t.conf:2: listen on ") + c.second +
			                   " port 6667 clashes with the listen on " + c.first +
			                   " port 6667 at t.conf:1: " + c.reason + "; give one of them another port");
		EXPECT_EQ(captured, expected);
		EXPECT_EQ(r.errors, static_cast<int>(expected.size()));
	}
}

// Options of a listen block that the directive table does not know are left for modules and give
// no message here. This holds inside options { } and for blocks directly in listen; a plain
// unknown directive with a value directly in listen, such as "bogus 2;", remains an error.
TEST(ConfigSettings, HandsUnknownListenOptionsToModules)
{
	Read r = read_settings("listen {\n"
	                       " ip *;\n"
	                       " port 8097;\n"
	                       " options {\n"
	                       "  tls;\n"
	                       "  websocket { type text; forward 127.0.0.1; }\n"
	                       "  serversonly;\n"
	                       " }\n"
	                       " tls-options { certificate c; key k; }\n"
	                       " websocket { type binary; }\n"
	                       "}\n");
	EXPECT_EQ(r.errors, 0);
	EXPECT_TRUE(captured.empty());
	ASSERT_EQ(r.settings.listens.size(), 1u);
	const ListenSettings &l = r.settings.listens[0];
	EXPECT_TRUE(l.tls);
	// Known entries such as tls and tls-options are used up by the reader and do not appear in
	// this list. The other three come in file order, whichever of the two levels they stood on,
	// and the two websocket blocks are not merged.
	ASSERT_EQ(l.module_items.size(), 3u);
	EXPECT_EQ(dump(l.module_items[0]->items), "type=\"text\"@6 forward=\"127.0.0.1\"@6");
	EXPECT_STREQ(l.module_items[0]->name, "websocket");
	EXPECT_EQ(l.module_items[0]->line, 6);
	EXPECT_STREQ(l.module_items[1]->name, "serversonly");
	// An option without a value arrives with a null value pointer, not with an empty string.
	EXPECT_EQ(l.module_items[1]->value, nullptr);
	EXPECT_STREQ(l.module_items[2]->name, "websocket");
	EXPECT_EQ(dump(l.module_items[2]->items), "type=\"binary\"@10");
	// The items are the tree's own nodes and not copies, so they can be used only as long as the
	// tree lives.
	EXPECT_EQ(l.module_items[2]->file, r.tree.get());
}

TEST(ConfigSettings, ReadingAgainStartsFromTheDefaults)
{
	Read first = read_settings("listen { port 1; }\nloadmodule websocket;\nclass bench { }");
	ASSERT_EQ(first.errors, 0);
	TreePtr empty = parse("");
	// Reads into the record that already holds a listener, a module and a second class. The reader
	// must clear these lists and not append to them, or the old entries would survive a second
	// read.
	EXPECT_EQ(qrvn::config_read_settings(empty.get(), first.settings), 0);
	EXPECT_EQ(first.settings, defaults());
}

TEST(ConfigSettings, TheExampleConfigurationIsValid)
{
	std::string source = __FILE__;
	// Cuts the path of this source file before "tests/host/" and looks for the example from there.
	// With a relative __FILE__ the result is relative too, so the test then has to run in the
	// directory the compiler was started in.
	std::string example = source.substr(0, source.rfind("tests/host/")) + "examples/quorvane.conf";
	capture_messages();
	TreePtr tree(qrvn::config_parse_file(example.c_str()));
	// Shows the parser's message when the file does not parse; the test for an empty list keeps
	// captured[0] from being read when there is none.
	ASSERT_NE(tree, nullptr) << (captured.empty() ? "" : captured[0]);
	ServerSettings s;
	EXPECT_EQ(qrvn::config_read_settings(tree.get(), s), 0);
	// captured[0] is evaluated only when the check fails, and then the list has at least one
	// entry. The example must give no warnings either.
	EXPECT_TRUE(captured.empty()) << captured[0];
	// The numbers and ports below mirror the example file, so a change to its listeners or modules
	// needs a matching change here.
	ASSERT_EQ(s.listens.size(), 3u);
	EXPECT_EQ(s.listens[0].port, 6667);
	EXPECT_TRUE(s.listens[0].module_items.empty());
	EXPECT_EQ(s.listens[1].port, 8097);
	ASSERT_EQ(s.listens[1].module_items.size(), 1u);
	EXPECT_STREQ(s.listens[1].module_items[0]->name, "websocket");
	EXPECT_EQ(s.listens[2].port, 8443);
	EXPECT_TRUE(s.listens[2].tls);
	EXPECT_EQ(s.listens[2].certificate, "tls/server.crt"); /* taken beside the file when the server reads it */
	EXPECT_EQ(s.listens[2].key, "tls/server.key");
	// The outer parentheses are needed because the preprocessor would take the comma inside the
	// braces as the start of another macro argument.
	EXPECT_EQ(s.modules, (std::vector<std::string>{"websocket", "webredir"}));
	EXPECT_EQ(s.non_utf8_nick_chars_in_use, 0);
}

TEST(ConfigMessages, PrintOneLineEachAndCount)
{
	capture_messages();
	config_error("%s:%i: bad %s", "f.conf", 3, "thing");
	config_error_empty("f.conf", 7, "listen::options::websocket", "forward");
	config_warn("careful %d", 5);
	EXPECT_EQ(captured, (std::vector<std::string>{"[error] f.conf:3: bad thing",
	                                              "[error] f.conf:7: listen::options::websocket::forward specified "
	                                              "without a value",
	                                              "[warning] careful 5"}));
	// config_error_empty counts as an error just like config_error, which makes two; the warning
	// has its own count and does not add to this one.
	EXPECT_EQ(qrvn::config_error_count(), 2);
	EXPECT_EQ(qrvn::config_warning_count(), 1);
	qrvn::config_reset_counts();
	EXPECT_EQ(qrvn::config_error_count(), 0);
	EXPECT_EQ(qrvn::config_warning_count(), 0);
}

} // namespace

// Checks how the full name is put together from block and entry, for callers that pass the block
// alone and for those that pass the full name of the directive.
TEST(ConfigMessages, EmptyValueNamesTheDirectiveOnce)
{
	struct Case {
		const char *name;
		const char *block;
		const char *entry;
		std::string expected;
	};
	// The entry is added after "::" unless the block's last name already is the entry. The third
	// row therefore names forward once. In the fourth, "set::allowed-forward" merely ends in the
	// same letters, so comparing the end of the string without the "::" before it would wrongly
	// drop the entry. An empty block gives the bare entry without a leading "::".
	const Case cases[] = {
	    {"block and entry", "me", "name", "t.conf:4: me::name specified without a value"},
	    {"top level", "", "loadmodule", "t.conf:4: loadmodule specified without a value"},
	    {"directive named in full by a module", "listen::options::websocket::forward", "forward",
	     "t.conf:4: listen::options::websocket::forward specified without a value"},
	    {"entry that only ends the block's last name", "set::allowed-forward", "forward",
	     "t.conf:4: set::allowed-forward::forward specified without a value"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		capture_messages();
		config_error_empty("t.conf", 4, c.block, c.entry);
		EXPECT_EQ(captured, std::vector<std::string>{"[error] " + c.expected});
	}
}
