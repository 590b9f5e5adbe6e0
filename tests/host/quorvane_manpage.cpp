// Tests the man page writer: Markdown of the operator's pages into roff, with the directive facts from the table.
#include "packaging/manpage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Runs small Markdown pages through manpage_from_markdown and looks for the expected piece of roff
// in the result. A call takes the head, the page and the directive table, and gives back the roff,
// or an empty string with the reason in its error argument. A directive of the table needs a row
// under ## Directives, so the tests share one minimal page with such a row and append it to the
// Markdown they are about. The error tests leave a row out or put it under another heading.
const qrvn::ManPageHead HEAD{"quorvane.conf", 5, "quorvane 9.9.9", "the configuration file"};

/* A page of one directive table under ## Directives; the page's own kind, range and default are wrong on purpose:
 * the facts must come from the table. */
const std::string DIRECTIVE_PAGE = "## Directives\n\n### `x`\n\n"
                                   "| directive | kind | range | default | what it does |\n"
                                   "|---|---|---|---|---|\n"
                                   "| `x::y` | WRONG | WRONG | `WRONG` | sets `y` |\n";
// These facts come out as "number; 1 to 5; default 3", the default in bold, where the row's own
// cells say WRONG.
const std::vector<qrvn::DirectiveReference> TABLE = {{"x::y", "number", "1 to 5", "3", false}};

TEST(ManPage, MarkdownBecomesRoff)
{
	struct Case {
		const char *name;
		std::string markdown;
		std::string expected; /* a part of the page */
	};
	// An empty markdown means that the expected text comes from the head or from the appended
	// directive page.
	const Case cases[] = {
	    {"the head", "",
	     ".TH QUORVANE.CONF 5 \"\" \"quorvane 9.9.9\" \"Quorvane\"\n.SH NAME\nquorvane.conf \\- the "
	     "configuration file\n.SH DESCRIPTION\n"},
	    {"a paragraph keeps its lines", "One line\nand the next.\n", ".PP\nOne line\nand the next.\n"},
	    {"code is bold, its hyphens minus signs", "run `quorvane -c FILE`", "run \\fBquorvane \\-c FILE\\fR\n"},
	    {"prose hyphens stay", "a self-signed pair", "a self-signed pair\n"},
	    {"a link is its text", "see [websocket.md](websocket.md).", "see websocket.md.\n"},
	    {"a backslash is escaped", "a \\ b", "a \\e b\n"},
	    {"a line opening with a dot is no request", "text\n.hidden\n", "text\n\\&.hidden\n"},
	    {"a section", "## Log lines\n", ".SH LOG LINES\n"},
	    {"a subsection loses its backticks", "### `set`\n", ".SS set\n"},
	    {"the title is left out", "# Configuring\n\ntext\n", ".SH DESCRIPTION\n.PP\ntext\n"},
	    {"a row names the other columns",
	     "## Commands\n\n| command | when | what it does |\n|---|---|---|\n| `CAP` | before registration | "
	     "negotiates |\n",
	     ".TP\n\\fBCAP\\fR\nwhen: before registration\n.br\nnegotiates\n"},
	    {"a two-column row", "| signal | what |\n|---|---|\n| `SIGHUP` | rereads |\n",
	     ".TP\n\\fBSIGHUP\\fR\nrereads\n"},
	    {"a bar inside code stays in its cell", "| a | b |\n|---|---|\n| `x|y` | z |\n", ".TP\n\\fBx|y\\fR\nz\n"},
	    {"an escaped bar", "| a | b |\n|---|---|\n| p \\| q | z |\n", ".TP\np | q\nz\n"},
	    {"the directive facts come from the table", "",
	     ".TP\n\\fBx::y\\fR\nnumber; 1 to 5; default \\fB3\\fR\n.br\nsets \\fBy\\fR\n"},
	    {"a fenced code block is not filled", "```\nlisten { port 1; }\n.x\n```\n",
	     ".PP\n.nf\nlisten { port 1; }\n\\&.x\n.fi\n"},
	    {"an indented code block", "text\n\n    build/quorvane -t\n", ".PP\n.nf\nbuild/quorvane \\-t\n.fi\n"},
	    {"a list item and its continuation", "- one\n  more\n- two\n",
	     ".IP \\(bu 2\none\nmore\n.IP \\(bu 2\ntwo\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string error;
		std::string roff = qrvn::manpage_from_markdown(HEAD, c.markdown + "\n" + DIRECTIVE_PAGE, TABLE, error);
		EXPECT_EQ(error, "");
		// Other sections surround the piece, so it is searched for, and the whole page is printed
		// when it is not found.
		EXPECT_NE(roff.find(c.expected), std::string::npos) << roff;
	}
}

TEST(ManPage, DirectiveWithoutRowIsAnError)
{
	// The first entry has its row in the page and must stay out of the message; the other two are
	// named in table order, joined by a comma.
	const std::vector<qrvn::DirectiveReference> table = {
	    TABLE[0], {"x::z", "text", "", "", false}, {"set::motd", "text", "", "", false}};
	std::string error;
	EXPECT_EQ(qrvn::manpage_from_markdown(HEAD, DIRECTIVE_PAGE, table, error), "");
	EXPECT_EQ(error, "no row under ## Directives for x::z, set::motd");
}

/* A row of a directive outside ## Directives is no row of the reference, and shows the page's own cells. */
TEST(ManPage, DirectiveRowsCountOnlyUnderDirectives)
{
	// The same directive name stands here under another heading, with a kind the table does not
	// have.
	const std::string page =
	    "## Module options\n\n| option | kind | what |\n|---|---|---|\n| `x::y` | one of | sets y |\n";
	std::string error;
	EXPECT_EQ(qrvn::manpage_from_markdown(HEAD, page, TABLE, error), "");
	EXPECT_EQ(error, "no row under ## Directives for x::y");
	// With the real row appended the page is accepted, and the earlier row keeps its cell "one
	// of", labelled with its column's name, instead of the table's "number; 1 to 5".
	std::string roff = qrvn::manpage_from_markdown(HEAD, page + DIRECTIVE_PAGE, TABLE, error);
	EXPECT_NE(roff.find(".TP\n\\fBx::y\\fR\nkind: one of\n.br\nsets y\n"), std::string::npos) << roff;
}

} // namespace
