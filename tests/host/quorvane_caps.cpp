// The capability lists as CAP LS and CAP LIST spread them over lines.
#include "quorvane/irc/irc.h"

#include <gtest/gtest.h>

namespace
{

// Checks how word_lines packs words into lines, comparing the complete list of lines for each row
// of a table.
TEST(CapabilityLines, FillEachLineUpToItsRoom)
{
	struct Case {
		const char *name;
		std::vector<std::string> words;
		size_t room;
		std::vector<std::string> lines;
	};
	// Room counts the joining spaces: "abc def" takes 7 bytes, so it fits a room of 7 and splits
	// at 6.
	const Case cases[] = {
	    {"nothing is one empty line", {}, 10, {""}},
	    {"all on one line", {"ab", "cd", "ef"}, 8, {"ab cd ef"}},
	    {"a line exactly full", {"abc", "def"}, 7, {"abc def"}},
	    {"one byte short moves the word on", {"abc", "def"}, 6, {"abc", "def"}},
	    {"a word longer than a line stands alone", {"a", "longword", "b"}, 4, {"a", "longword", "b"}},
	    {"several full lines and a short last one", {"aa", "bb", "cc", "dd", "e"}, 5, {"aa bb", "cc dd", "e"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(qrvn::irc::word_lines(c.words, c.room), c.lines);
	}
}

} // namespace
