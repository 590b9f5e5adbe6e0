// Man pages from the operator's pages: a Markdown page of docs/ written out as roff for man(7).
#ifndef QUORVANE_MANPAGE_H
#define QUORVANE_MANPAGE_H

#include "quorvane/config.h"

#include <string>
#include <string_view>
#include <vector>

namespace qrvn
{

/* What the page's .TH and NAME lines say. */
struct ManPageHead {
	std::string name;    /* "quorvane.conf" */
	int section = 5;     /* 5: a file format, 8: a system program */
	std::string source;  /* "quorvane 1.0.0" */
	std::string summary; /* the NAME line after the dash */
};

/* The roff of markdown, a page of headings (## a section, ### a subsection; the # title is left out), paragraphs,
 * tables, "- " lists and code blocks, with `code` in bold and links as their text. The text before the first ##
 * is the DESCRIPTION. In the tables under "## Directives", a row of a directive of table shows the kind, range
 * and default that table gives, with the row's last cell as its description. The result is empty when a
 * directive of table has no row there, with error naming each one. */
std::string manpage_from_markdown(const ManPageHead &head, std::string_view markdown,
                                  const std::vector<DirectiveReference> &table, std::string &error);

/* Text as roff shows it in a filled line: backslashes escaped, `code` in bold with its hyphens as minus signs,
 * [text](link) as text. */
std::string roff_inline(std::string_view text);

} // namespace qrvn

#endif
