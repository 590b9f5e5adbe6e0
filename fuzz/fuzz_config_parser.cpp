// Fuzz target: the server's configuration parser and directive table over arbitrary text.
#include "quorvane/config.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

constexpr const char *FILE_NAME = "fuzz.conf";

void require(bool ok, const char *what)
{
	if (ok)
		return;
	fprintf(stderr, "fuzz check failed: %s\n", what);
	abort();
}

size_t lines_in(std::string_view text)
{
	size_t lines = 1;
	for (char c : text)
		lines += c == '\n';
	return lines;
}

/* Every node carries a name, its file and a line within the text; walked without recursion, as deep
 * nesting is allowed. */
void check_tree(const ConfigFile *cf, std::string_view text)
{
	require(cf->filename && !strcmp(cf->filename, FILE_NAME), "the tree lost its file name");
	const size_t last_line = lines_in(text);
	std::vector<const ConfigNode *> todo{cf->items};
	while (!todo.empty()) {
		const ConfigNode *node = todo.back();
		todo.pop_back();
		if (!node)
			continue;
		require(node->name != nullptr, "a node without a name");
		require(node->file == cf, "a node that does not point to its file");
		require(node->line >= 1 && static_cast<size_t>(node->line) <= last_line,
		        "a node's line outside the text");
		todo.push_back(node->next);
		todo.push_back(node->items);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	/* Messages are counted, not printed: printing each would slow the run down to the terminal's pace. */
	qrvn::config_set_message_sink([](const std::string &) {});
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string_view text(reinterpret_cast<const char *>(data), size);
	qrvn::config_reset_counts();
	ConfigFile *cf = qrvn::config_parse_text(FILE_NAME, text);
	require((cf == nullptr) == (qrvn::config_error_count() > 0), "a tree returned with errors, or none without");
	if (!cf)
		return 0;
	check_tree(cf, text);

	qrvn::config_reset_counts();
	qrvn::ServerSettings settings;
	const int errors = qrvn::config_read_settings(cf, settings);
	require(errors == qrvn::config_error_count(), "the settings' error count is not the number of errors reported");
	require(!settings.classes.empty(), "no class after reading the settings");
	qrvn::config_free(cf);
	return 0;
}
