// Tests of the configuration message texts: the nearest known name for a "did you mean" hint.
#include "quorvane/util/config_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// How many edits are forgiven depends on the word. "pt" lacks both the o and the r of "port" and
// gets no hint, while "optons-" is also two edits off, an i to add and a dash to drop, and still
// gives "options".
TEST(ConfigText, NearestNameIsAtMostOneOrTwoEditsAway)
{
	const std::vector<std::string> listen = {"ip", "port", "class", "options", "tls-options"};
	const std::vector<std::string> set = {"dns-lookups", "registration-timeout", "webredir-url", "web-client"};
	const std::vector<std::string> none;
	struct Case {
		const char *name;
		std::string word;
		// A reference, so each case shares one of the lists above, which must live as long as the
		// cases do.
		const std::vector<std::string> &names;
		std::string expected;
	};
	const Case cases[] = {
	    {"two letters swapped", "prot", listen, "port"},
	    {"a letter left out", "prt", listen, "port"},
	    {"a letter added", "ports", listen, "port"},
	    {"a letter changed", "pork", listen, "port"},
	    {"case ignored", "PORT", listen, "port"},
	    {"two edits in a short word", "pt", listen, ""},
	    {"two edits in a longer word", "optons-", listen, "options"},
	    {"three edits", "opt", listen, ""},
	    {"underscore for a dash", "dns_lookups", set, "dns-lookups"},
	    {"a plural left out", "dns-lookup", set, "dns-lookups"},
	    {"a plural added", "web-clients", set, "web-client"},
	    {"nothing close", "motd", set, ""},
	    {"empty word", "", listen, ""},
	    {"no names", "port", none, ""},
	    {"a very long word", std::string(200, 'p'), listen, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// An empty result means that no name is near enough; an empty word and an empty list must
		// give it too.
		EXPECT_EQ(qrvn::nearest_name(c.word, c.names), c.expected);
	}
}
