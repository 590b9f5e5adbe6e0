// Tests that docs/configuration.md shows every block and directive of the table with its kind, range and default,
// and every command and 005 token of the server, and that the pages telling of --mkpasswd name every directive that
// takes its hash, so the pages cannot drift from the code.
#include "quorvane/irc/irc.h"
#include "quorvane/server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

/* A file of the source tree by its path from the tree's top. */
std::string read_source(const std::string &path)
{
	std::string source = __FILE__;
	std::ifstream in(source.substr(0, source.rfind("tests/host/")) + path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

std::string read_page()
{
	return read_source("docs/configuration.md");
}

/* The lines of the page's section that starts with the heading, up to the next heading of the same level. */
std::vector<std::string> section(const std::string &page, const std::string &heading)
{
	std::vector<std::string> lines;
	std::istringstream in(page);
	bool inside = false;
	for (std::string line; std::getline(in, line);) {
		if (line.rfind("## ", 0) == 0) {
			inside = line == heading;
			continue;
		}
		if (inside)
			lines.push_back(line);
	}
	return lines;
}

/* The first cell of a table row, without its backticks: "| `set::motd` | ..." gives "set::motd". */
std::string first_cell(const std::string &line)
{
	if (line.rfind("| `", 0) != 0)
		return "";
	size_t end = line.find('`', 3);
	return end == std::string::npos ? "" : line.substr(3, end - 3);
}

/* How the page writes a directive's row before its description. */
std::string row_of(const qrvn::DirectiveReference &d)
{
	std::string fallback = d.fallback.empty() ? "none" : "`" + d.fallback + "`";
	return "| `" + d.path + "` | " + d.kind + (d.repeatable ? ", repeatable" : "") + " | " +
	       (d.range.empty() ? "-" : d.range) + " | " + fallback + " |";
}

TEST(ConfigurationReference, EveryDirectiveHasItsRow)
{
	const std::string page = read_page();
	ASSERT_FALSE(page.empty()) << "docs/configuration.md cannot be read";
	const std::vector<std::string> lines = section(page, "## Directives");
	std::set<std::string> known;
	for (const qrvn::DirectiveReference &d : qrvn::config_reference()) {
		SCOPED_TRACE(d.path);
		known.insert(d.path);
		EXPECT_FALSE(d.kind.empty()) << "the parser of " << d.path << " has no kind in config_values.cpp";
		const std::string row = row_of(d);
		bool found = false;
		for (const std::string &line : lines)
			found |= line.rfind(row + " ", 0) == 0;
		EXPECT_TRUE(found) << "docs/configuration.md needs the row\n" << row << " DESCRIPTION |";
	}
	for (const std::string &line : lines) {
		std::string path = first_cell(line);
		if (path.empty())
			continue;
		EXPECT_TRUE(known.count(path)) << "docs/configuration.md shows " << path << ", which the table lacks";
	}
}

TEST(ConfigurationReference, EveryBlockHasItsHeading)
{
	const std::string page = read_page();
	for (const std::string &block : qrvn::config_block_paths()) {
		SCOPED_TRACE(block);
		EXPECT_NE(page.find("\n### `" + block + "`\n"), std::string::npos)
		    << "docs/configuration.md needs the heading ### `" << block << "`";
	}
}

TEST(ConfigurationReference, EveryCommandIsListed)
{
	const std::string page = read_page();
	const std::vector<std::string> lines = section(page, "## Commands");
	qrvn::irc_register_commands();
	const std::vector<std::string> names = qrvn::command_names();
	qrvn::commands_clear();
	ASSERT_FALSE(names.empty());
	std::set<std::string> listed;
	for (const std::string &line : lines)
		listed.insert(first_cell(line));
	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		EXPECT_TRUE(listed.count(name))
		    << "docs/configuration.md needs a row | `" << name << "` | ... under Commands";
	}
}

TEST(ConfigurationReference, EveryIsupportTokenHasItsRow)
{
	const std::string page = read_page();
	const std::vector<std::string> lines = section(page, "## Commands");
	std::set<std::string> listed;
	bool inside = false;
	for (const std::string &line : lines) {
		if (line.starts_with("### "))
			inside = line == "### 005 tokens";
		else if (inside && !first_cell(line).empty())
			listed.insert(first_cell(line));
	}
	std::set<std::string> sent;
	for (const std::string &token : qrvn::irc::isupport_tokens())
		sent.insert(token.substr(0, token.find('=')));
	EXPECT_EQ(listed, sent)
	    << "docs/configuration.md's \"### 005 tokens\" needs a row | `NAME` | ... for every token";
}

TEST(ConfigurationReference, MkpasswdNamesEveryDirectiveOfItsHash)
{
	std::vector<std::string> hashed;
	for (const qrvn::DirectiveReference &d : qrvn::config_reference())
		if (d.kind == "hash printed by quorvane --mkpasswd")
			hashed.push_back(d.path);
	ASSERT_FALSE(hashed.empty());
	struct Place {
		const char *name;
		const char *file;
		const char *start; /* the text on --mkpasswd runs from start to the next end */
		const char *end;
	};
	const Place places[] = {
	    {"the command line table", "docs/configuration.md", "| `--mkpasswd` |", "\n"},
	    {"quorvane(8)", "packaging/quorvane.8.in", ".B \\-\\-mkpasswd\n", "\n.TP"},
	};
	for (const Place &place : places) {
		SCOPED_TRACE(place.name);
		const std::string text = read_source(place.file);
		const size_t start = text.find(place.start);
		ASSERT_NE(start, std::string::npos) << place.file << " has no " << place.start;
		const std::string told = text.substr(start, text.find(place.end, start + 1) - start);
		for (const std::string &path : hashed)
			EXPECT_NE(told.find(path), std::string::npos)
			    << place.file << " does not name " << path << " in\n"
			    << told;
	}
}

} // namespace
