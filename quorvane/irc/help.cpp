// What the server tells of itself: HELP and HELPOP from the operators' command table, INFO and LINKS.
#include "quorvane/irc/irc.h"

#include "build_stamp.h"
#include "command_help.h"

#include <cctype>
#include <map>
#include <sstream>

namespace qrvn
{

namespace irc
{

namespace
{

// One table row's second and third cells, both trimmed; only what also loses its backticks.
struct HelpRow {
	std::string when;
	std::string what;
};

std::string without_backticks(const std::string &text)
{
	std::string out;
	for (char ch : text)
		if (ch != '`')
			out += ch;
	return out;
}

std::string trimmed(const std::string &text)
{
	// Text that is empty or all spaces has no first non-space, so it gives "" before last is used.
	size_t first = text.find_first_not_of(' '), last = text.find_last_not_of(' ');
	return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

/* The rows "| `NAME` | when | what it does |" of the section's first table, by command name. */
const std::map<std::string, HelpRow> &help_rows()
{
	// Filled on the first call and kept, so later calls return the same map without parsing the
	// page again.
	static std::map<std::string, HelpRow> rows;
	if (!rows.empty())
		return rows;
	std::istringstream page(COMMAND_HELP_PAGE);
	std::string line;
	while (std::getline(page, line) && !line.starts_with("## ")) /* up to the section's own heading */
		continue;
	// The loop above has consumed the "## " heading, so this one starts just below it and ends at
	// the next line that begins with '#', a deeper heading included.
	while (std::getline(page, line) && !line.starts_with("#")) {
		if (!line.starts_with("| `"))
			continue;
		// For "| `NICK` | any time | Sets it |" the name starts at 3 and name_end is 7; adding 4
		// skips "` | ", so when starts at 11, when_end is 19 and what runs from 22 up to the
		// closing " |". If name_end is npos the addition wraps, but the check below drops the
		// line.
		size_t name_end = line.find('`', 3), when_end = line.find(" | ", name_end + 4);
		if (name_end == std::string::npos || when_end == std::string::npos || !line.ends_with(" |"))
			continue;
		std::string what = line.substr(when_end + 3, line.size() - 2 - (when_end + 3));
		// A name listed twice keeps its later row.
		rows[line.substr(3, name_end - 3)] = {trimmed(line.substr(name_end + 4, when_end - name_end - 4)),
		                                      without_backticks(trimmed(what))};
	}
	return rows;
}

/* text in lines of at most HELP_WIDTH, broken between words (a longer word stands alone). */
std::vector<std::string> wrapped(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream words(text);
	std::string line;
	for (std::string word; words >> word;) {
		// The 1 is the joining space: with 76 bytes on the line a word of 3 still fits at exactly
		// 80, and one of 4 starts a new line. The empty check keeps an overlong first word from
		// pushing an empty line.
		if (!line.empty() && line.size() + 1 + word.size() > HELP_WIDTH) {
			lines.push_back(line);
			line.clear();
		}
		line += (line.empty() ? "" : " ") + word;
	}
	if (!line.empty())
		lines.push_back(line);
	return lines;
}

// Every numeric repeats subject as a middle parameter, so it must be a single word; the index
// passes "*".
void send_help(ClientRec *c, const std::string &subject, const std::string &title,
               const std::vector<std::string> &lines)
{
	irc_send_numeric(c, 704, subject + " :" + title);
	for (const std::string &line : lines)
		irc_send_numeric(c, 705, subject + " :" + line);
	irc_send_numeric(c, 706, subject + " :End of /HELP");
}

void help_index(ClientRec *c)
{
	std::vector<std::string> lines = {"HELP COMMAND tells what a command does. The commands of this server:"};
	std::string names;
	for (const std::string &name : command_names())
		names += (names.empty() ? "" : " ") + name;
	for (const std::string &line : wrapped(names))
		lines.push_back(line);
	send_help(c, "*", "** Help for " + me() + " **", lines);
}

void cmd_help(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string subject = param(parc, parv, 1);
	if (subject.empty()) {
		help_index(c);
		return;
	}
	std::string name = subject;
	// Table rows are looked up by names in capitals. The cast matters because toupper is undefined
	// for a negative char.
	for (char &ch : name)
		ch = char(std::toupper(static_cast<unsigned char>(ch)));
	// A row on the help page is not enough: a name that command_find does not know gets 524.
	std::vector<std::string> lines = command_find(name) ? help_text(name) : std::vector<std::string>{};
	if (lines.empty()) {
		irc_send_numeric(c, 524, one_param(subject) + " :No help available on this topic");
		return;
	}
	send_help(c, name, "** " + name + " **", lines);
}

void cmd_info(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	// On false this_server has already sent 402, so nothing more is answered.
	if (!this_server(c, param(parc, parv, 1)))
		return;
	char started[64];
	struct tm tm;
	gmtime_r(&g.started, &tm);
	strftime(started, sizeof started, "%a %b %d %Y at %H:%M:%S UTC", &tm);
	const std::string lines[] = {
	    version() + ", a single-threaded IRC server with WebSocket support",
	    std::string("Build: ") + QUORVANE_BUILD_VERSION,
	    "On " + me() + ": " + g.settings.me_info,
	    std::string("Started: ") + started,
	};
	for (const std::string &line : lines)
		irc_send_numeric(c, 371, ":" + line);
	irc_send_numeric(c, 374, ":End of /INFO list");
}

void cmd_links(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	// parc counts the command itself: "LINKS mask" has 2, while "LINKS server mask" has 3 and
	// moves the mask to the second place.
	std::string mask = param(parc, parv, parc > 2 ? 2 : 1);
	if (parc > 2 && !this_server(c, param(parc, parv, 1)))
		return;
	/* The server links to no other: it is the only entry, when the mask lets it through. */
	if (mask.empty() || irc_mask_match(mask, me()))
		irc_send_numeric(c, 364, me() + " " + me() + " :0 " + g.settings.me_info);
	irc_send_numeric(c, 365, one_param(mask) + " :End of /LINKS list");
}

} // namespace

std::vector<std::string> help_text(const std::string &command)
{
	const auto &rows = help_rows();
	auto it = rows.find(command);
	if (it == rows.end()) {
		// Only reached without a table row, so a row wins over the module's line; a command with
		// neither row nor owner gives no lines, which HELP answers with 524.
		const CommandEntry *e = command_find(command);
		if (e && e->owner)
			return {command + " is a command of the " + e->owner->name + " module."};
		return {};
	}
	std::vector<std::string> lines = wrapped(it->second.what);
	// Compared with the trimmed cell as a whole, so other wording in the table drops this line.
	if (it->second.when == "before registration")
		lines.push_back("It works before registration too.");
	return lines;
}

void register_help()
{
	CommandAdd(nullptr, "HELP", cmd_help, 1, CMD_USER);
	CommandAdd(nullptr, "HELPOP", cmd_help, 1, CMD_USER);
	CommandAdd(nullptr, "INFO", cmd_info, 1, CMD_USER);
	CommandAdd(nullptr, "LINKS", cmd_links, 2, CMD_USER);
}

} // namespace irc

} // namespace qrvn
