// Tests of the host's UTF-8 repair: valid text untouched, invalid sequences replaced, cuts at boundaries.
#include "host/quorvane.h"
#include "quorvane/util/utf8_cut.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
const std::string FFFD = "\xEF\xBF\xBD";
}

TEST(Utf8, ValidTextIsReturnedItself)
{
	const char *texts[] = {"", "PRIVMSG #a :hi\r\n", "gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC \xF0\x9F\x98\x80"};
	for (const char *text : texts) {
		SCOPED_TRACE(text);
		char buf[4];
		EXPECT_EQ(qrvn_utf8_make_valid(text, buf, sizeof buf, 1), text);
	}
	std::string long_line(600, 'a'); // longer than any buffer given: still untouched
	char buf[510];
	EXPECT_EQ(qrvn_utf8_make_valid(long_line.c_str(), buf, sizeof buf, 1), long_line.c_str());
	EXPECT_EQ(qrvn_utf8_make_valid(nullptr, buf, sizeof buf, 1), nullptr);
}

TEST(Utf8, InvalidSequencesAreReplaced)
{
	struct Case {
		const char *name;
		std::string in;
		std::string out;
	};
	const Case cases[] = {
	    {"latin1 byte", "caf\xE9!", "caf" + FFFD + "!"},
	    {"stray continuation", "a\x80z", "a" + FFFD + "z"},
	    {"truncated at end", "a\xE2\x82", "a" + FFFD},
	    {"truncated before ascii", "\xE2\x82z", FFFD + "z"},
	    {"overlong slash", "\xC0\xAF", FFFD + FFFD},
	    {"overlong three bytes", "\xE0\x80\xAF", FFFD + FFFD + FFFD},
	    {"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
	    {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
	    {"invalid lead", "\xFF\xFE", FFFD + FFFD},
	    {"valid around invalid", "\xC3\xBC\xFF\xC3\xBC", "\xC3\xBC" + FFFD + "\xC3\xBC"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		char buf[64];
		char *out = qrvn_utf8_make_valid(c.in.c_str(), buf, sizeof buf, 1);
		ASSERT_EQ(out, buf);
		EXPECT_EQ(std::string(out), c.out);
	}
}

TEST(Utf8, RepairedTextIsCutAtACharacterBoundary)
{
	// Each invalid byte grows to three: ten of them need 31 bytes with the NUL.
	std::string in(10, '\xFF');
	char buf[11];
	char *out = qrvn_utf8_make_valid(in.c_str(), buf, sizeof buf, 1);
	ASSERT_EQ(out, buf);
	EXPECT_EQ(std::string(out), FFFD + FFFD + FFFD); // 9 bytes; a fourth would not fit with its NUL

	std::string mixed = "\xFF"
	                    "ab\xE2\x82\xAC";
	char small[6];
	out = qrvn_utf8_make_valid(mixed.c_str(), small, sizeof small, 1);
	EXPECT_EQ(std::string(out), FFFD + "ab"); // the euro sign would need 3 more bytes
}

TEST(Utf8, InvalidBytesAreFoundWhereverAWordOfAsciiEnds)
{
	// ASCII is passed over eight bytes at a time; a bad byte or a character that starts in one word
	// and ends in the next must be seen in the first word, at a word's edge and in the tail.
	struct Case {
		const char *name;
		std::string in;
		std::string out; /* empty: valid, returned itself */
	};
	const std::string a7(7, 'a'), a8(8, 'a'), a16(16, 'a');
	const Case cases[] = {
	    {"bad byte first", "\xFF" + a16, FFFD + a16},
	    {"bad byte last of the first word", a7 + "\xFF" + a8, a7 + FFFD + a8},
	    {"bad byte first of the second word", a8 + "\xFF" + a7, a8 + FFFD + a7},
	    {"bad byte in the tail after whole words", a16 + "ab\xFF", a16 + "ab" + FFFD},
	    {"euro sign across two words", a7 + "\xE2\x82\xAC" + a8, ""},
	    {"euro sign cut at the end of the words", a16 + "\xE2\x82", a16 + FFFD},
	    {"only whole words of ascii", a16, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		char buf[64];
		char *out = qrvn_utf8_make_valid(c.in.c_str(), buf, sizeof buf, 1);
		if (c.out.empty()) {
			EXPECT_EQ(out, c.in.c_str());
			continue;
		}
		ASSERT_EQ(out, buf);
		EXPECT_EQ(std::string(out), c.out);
	}
}

namespace
{

struct CutCase {
	const char *name;
	std::string text;
	size_t limit;
	size_t expected;
};

TEST(Utf8Cut, NeverSplitsACharacter)
{
	const CutCase cases[] = {
	    {"short text whole", "abc", 10, 3},
	    {"ascii cut at limit", "abcdef", 4, 4},
	    {"exact fit of a two-byte character", "a\xc3\xa9", 3, 3},
	    {"two-byte character not split", "a\xc3\xa9", 2, 1},
	    {"three-byte character not split", "ab\xe2\x82\xac", 4, 2},
	    {"four-byte character not split", "\xf0\x9f\x98\x80x", 3, 0},
	    {"cut right after a character", "\xe2\x82\xac\xe2\x82\xac", 3, 3},
	};
	for (const CutCase &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(qrvn::utf8_cut(c.text, c.limit), c.expected);
	}
}

} // namespace
