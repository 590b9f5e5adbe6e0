// Man pages from the operator's pages: the Markdown reader and the roff writer.
#include "packaging/manpage.h"

#include <cctype>
#include <map>
#include <set>
#include <sstream>

namespace qrvn
{
namespace
{

/* A backslash starts every roff escape; a literal one is \e. */
void append_escaped(std::string &out, char c, bool code)
{
	if (c == '\\') {
		out += "\\e";
		return;
	}
	/* In code (options, paths) a hyphen is a minus sign that must stay one when copied. */
	if (c == '-' && code) {
		out += "\\-";
		return;
	}
	out += c;
}

/* A line starting with a dot or an apostrophe would be taken as a request. */
std::string text_line(const std::string &roff)
{
	if (!roff.empty() && (roff[0] == '.' || roff[0] == '\''))
		return "\\&" + roff + "\n";
	return roff + "\n";
}

std::string trim(std::string_view s)
{
	size_t b = s.find_first_not_of(" \t");
	if (b == std::string_view::npos)
		return "";
	size_t e = s.find_last_not_of(" \t");
	return std::string(s.substr(b, e - b + 1));
}

bool starts_with(std::string_view s, std::string_view prefix)
{
	return s.substr(0, prefix.size()) == prefix;
}

/* The cells of a table row, split at the bars outside `code`; \| is a bar inside a cell. */
std::vector<std::string> cells_of(std::string_view row)
{
	std::vector<std::string> cells;
	std::string cell;
	bool code = false;
	std::string s = trim(row);
	if (!s.empty() && s.front() == '|')
		s.erase(0, 1);
	if (!s.empty() && s.back() == '|' && !(s.size() > 1 && s[s.size() - 2] == '\\'))
		s.pop_back();
	for (size_t i = 0; i < s.size(); i++) {
		char c = s[i];
		if (c == '\\' && i + 1 < s.size() && s[i + 1] == '|') {
			cell += '|';
			i++;
			continue;
		}
		if (c == '`')
			code = !code;
		if (c == '|' && !code) {
			cells.push_back(trim(cell));
			cell.clear();
			continue;
		}
		cell += c;
	}
	cells.push_back(trim(cell));
	return cells;
}

bool is_separator_row(const std::vector<std::string> &cells)
{
	for (const std::string &c : cells)
		if (c.empty() || c.find_first_not_of("-:") != std::string::npos)
			return false;
	return true;
}

/* A heading's text without its markup: "`listen::options`" is listen::options. */
std::string plain(std::string_view text)
{
	std::string out;
	for (char c : text)
		if (c != '`')
			append_escaped(out, c, false);
	return out;
}

std::string upper(std::string s)
{
	for (char &c : s)
		c = char(std::toupper(static_cast<unsigned char>(c)));
	return s;
}

struct Writer {
	const std::vector<DirectiveReference> &table;
	std::string out;
	std::string section;             /* the ## heading the text is under */
	std::vector<std::string> header; /* the cells of the open table's first row; empty: no table open */
	bool header_done = false;
	std::vector<std::string> paragraph;
	std::set<std::string> shown; /* directives of the table written from a row */
	bool in_item = false;        /* a list item is open: the lines that follow continue it */
};

void flush_paragraph(Writer &w)
{
	if (w.paragraph.empty())
		return;
	w.out += ".PP\n";
	for (const std::string &line : w.paragraph)
		w.out += text_line(roff_inline(line));
	w.paragraph.clear();
}

const DirectiveReference *directive_named(const Writer &w, const std::string &path)
{
	for (const DirectiveReference &d : w.table)
		if (d.path == path)
			return &d;
	return nullptr;
}

/* "kind; range; default" of a directive, as the table gives them. */
std::string directive_facts(const DirectiveReference &d)
{
	std::string facts = d.kind + (d.repeatable ? ", repeatable" : "");
	if (!d.range.empty())
		facts += "; " + d.range;
	facts += "; default " + (d.fallback.empty() ? std::string("none") : "`" + d.fallback + "`");
	return facts;
}

/* The path of a directive row's first cell: "`set::motd`" gives set::motd. */
std::string code_cell(const std::string &cell)
{
	if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`')
		return "";
	return cell.substr(1, cell.size() - 2);
}

void write_row(Writer &w, const std::vector<std::string> &cells)
{
	w.out += ".TP\n" + text_line(roff_inline(cells[0]));
	const DirectiveReference *d = nullptr;
	if (w.section == "Directives")
		d = directive_named(w, code_cell(cells[0]));
	if (d) {
		w.shown.insert(d->path);
		w.out += text_line(roff_inline(directive_facts(*d))) + ".br\n";
	} else {
		std::string facts;
		for (size_t i = 1; i + 1 < cells.size(); i++) {
			if (cells[i].empty() || cells[i] == "-")
				continue;
			std::string name = i < w.header.size() ? w.header[i] : "";
			facts += (facts.empty() ? "" : "; ") + (name.empty() ? "" : name + ": ") + cells[i];
		}
		if (!facts.empty())
			w.out += text_line(roff_inline(facts)) + ".br\n";
	}
	if (cells.size() > 1)
		w.out += text_line(roff_inline(cells.back()));
}

void table_line(Writer &w, std::string_view line)
{
	std::vector<std::string> cells = cells_of(line);
	if (w.header.empty()) {
		flush_paragraph(w);
		w.header = cells;
		w.header_done = false;
		return;
	}
	if (!w.header_done && is_separator_row(cells)) {
		w.header_done = true;
		return;
	}
	write_row(w, cells);
}

void end_blocks(Writer &w)
{
	flush_paragraph(w);
	w.header.clear();
	w.in_item = false;
}

} // namespace

std::string roff_inline(std::string_view text)
{
	std::string out;
	bool code = false;
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (c == '`') {
			code = !code;
			out += code ? "\\fB" : "\\fR";
			continue;
		}
		if (c == '[' && !code) {
			size_t close = text.find("](", i);
			size_t end = close == std::string_view::npos ? close : text.find(')', close);
			if (end != std::string_view::npos) {
				out += roff_inline(text.substr(i + 1, close - i - 1));
				i = end;
				continue;
			}
		}
		append_escaped(out, c, code);
	}
	if (code)
		out += "\\fR";
	return out;
}

std::string manpage_from_markdown(const ManPageHead &head, std::string_view markdown,
                                  const std::vector<DirectiveReference> &table, std::string &error)
{
	Writer w{table, {}, {}, {}, false, {}, {}};
	w.out = ".TH " + upper(plain(head.name)) + " " + std::to_string(head.section) + " \"\" \"" + head.source +
	        "\" \"Quorvane\"\n.SH NAME\n" + plain(head.name) + " \\- " + plain(head.summary) +
	        "\n.SH DESCRIPTION\n";
	std::istringstream in{std::string(markdown)};
	bool fenced = false;
	for (std::string line; std::getline(in, line);) {
		if (starts_with(line, "```")) {
			end_blocks(w);
			w.out += fenced ? ".fi\n" : ".PP\n.nf\n";
			fenced = !fenced;
			continue;
		}
		if (fenced || (starts_with(line, "    ") && w.paragraph.empty() && w.header.empty() && !w.in_item)) {
			std::string code;
			for (char c : fenced ? line : line.substr(4))
				append_escaped(code, c, true);
			w.out += fenced ? text_line(code) : ".PP\n.nf\n" + text_line(code) + ".fi\n";
			continue;
		}
		if (trim(line).empty()) {
			end_blocks(w);
			continue;
		}
		if (starts_with(line, "# "))
			continue;
		if (starts_with(line, "## ")) {
			end_blocks(w);
			w.section = trim(line.substr(3));
			w.out += ".SH " + upper(plain(w.section)) + "\n";
			continue;
		}
		if (starts_with(line, "### ")) {
			end_blocks(w);
			w.out += ".SS " + plain(trim(line.substr(4))) + "\n";
			continue;
		}
		if (starts_with(trim(line), "|")) {
			table_line(w, line);
			continue;
		}
		if (starts_with(line, "- ")) {
			end_blocks(w);
			w.out += ".IP \\(bu 2\n" + text_line(roff_inline(line.substr(2)));
			w.in_item = true;
			continue;
		}
		if (w.in_item) {
			w.out += text_line(roff_inline(trim(line)));
			continue;
		}
		w.header.clear();
		w.paragraph.push_back(trim(line));
	}
	end_blocks(w);
	if (fenced)
		w.out += ".fi\n";
	error.clear();
	for (const DirectiveReference &d : table)
		if (!w.shown.count(d.path))
			error += (error.empty() ? "" : ", ") + d.path;
	if (!error.empty()) {
		error = "no row under ## Directives for " + error;
		return "";
	}
	return w.out;
}

} // namespace qrvn
