// Tests of the host's UTF-8 repair: valid text untouched, invalid sequences replaced, cuts at boundaries.
#include "host/quorvane.h"
#include "quorvane/util/utf8.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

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

/* RFC 3629 written out plainly, apart from the host's code: the validity the fast confirmation must agree with. */
bool reference_valid(const std::string &s)
{
	for (size_t i = 0; i < s.size();) {
		const unsigned c = static_cast<unsigned char>(s[i]);
		if (c < 0x80) {
			i++;
			continue;
		}
		size_t length = 0;
		unsigned lo = 0x80, hi = 0xBF;
		if (c >= 0xC2 && c <= 0xDF) {
			length = 2;
		} else if (c >= 0xE0 && c <= 0xEF) {
			length = 3;
			lo = c == 0xE0 ? 0xA0 : 0x80; // overlong
			hi = c == 0xED ? 0x9F : 0xBF; // surrogates
		} else if (c >= 0xF0 && c <= 0xF4) {
			length = 4;
			lo = c == 0xF0 ? 0x90 : 0x80; // overlong
			hi = c == 0xF4 ? 0x8F : 0xBF; // above U+10FFFF
		} else {
			return false;
		}
		if (i + length > s.size())
			return false;
		const unsigned second = static_cast<unsigned char>(s[i + 1]);
		if (second < lo || second > hi)
			return false;
		for (size_t k = 2; k < length; k++)
			if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
				return false;
		i += length;
	}
	return true;
}

bool confirmed_valid(const std::string &text)
{
	char buf[4];
	return qrvn_utf8_make_valid(text.c_str(), buf, sizeof buf, 1) == text.c_str();
}

bool scalar_valid(const std::string &text)
{
	return qrvn::utf8_valid_scalar(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

/* The confirmation the host uses (vector code where the processor has it) and the byte-by-byte one that
 * processors without it use, each judged against the reference. */
struct Validator {
	const char *name;
	bool (*valid)(const std::string &);
};
const Validator VALIDATORS[] = {{"qrvn_utf8_make_valid", confirmed_valid}, {"scalar", scalar_valid}};

} // namespace

TEST(Utf8, EverySequenceOfBoundaryBytesIsJudgedAsRfc3629Does)
{
	// The bytes at the edges of every range that decides a sequence's validity.
	const unsigned char edges[] = {0x01, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
	                               0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
	std::vector<std::string> sequences = {""};
	for (size_t length = 1; length <= 4; length++) {
		std::vector<std::string> longer;
		for (const auto &s : sequences)
			if (s.size() == length - 1)
				for (unsigned char b : edges)
					longer.push_back(s + static_cast<char>(b));
		sequences.insert(sequences.end(), longer.begin(), longer.end());
	}
	// At the start of the text, at the last bytes of a 16-byte block, across the end of the first 32-byte block,
	// the 64-byte run of blocks and the pair of blocks after it; ending the text, or followed by more ASCII.
	// Nearly five million texts: one buffer for them all, and the reference judges each once for both validators.
	std::string text;
	for (size_t offset : {0, 14, 30, 62, 94, 158}) {
		for (const char *after : {"", "z123456789abcdef"}) {
			for (const auto &seq : sequences) {
				text.assign(offset, 'a').append(seq).append(after);
				const bool want = reference_valid(text);
				for (const Validator &v : VALIDATORS) {
					if (v.valid(text) != want) {
						ADD_FAILURE()
						    << v.name << ": offset " << offset << ", then " << strlen(after)
						    << " bytes: " << testing::PrintToString(seq);
						return;
					}
				}
			}
		}
	}
}

TEST(Utf8, TextCutAnywhereIsJudgedAsRfc3629Does)
{
	// Characters of one to four bytes back to back, cut after every byte: a cut inside a character is invalid
	// wherever the cut falls in the blocks.
	std::string text;
	while (text.size() < 200)
		text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xE6\x97\xA5";
	for (const Validator &v : VALIDATORS) {
		SCOPED_TRACE(v.name);
		for (size_t start = 0; start < 16; start++) {
			for (size_t n = 0; start + n <= text.size(); n++) {
				const std::string cut = text.substr(start, n);
				ASSERT_EQ(v.valid(cut), reference_valid(cut))
				    << "bytes " << start << " to " << start + n;
			}
		}
	}
}

TEST(Utf8, CharacterCutBeforeALongRunOfAsciiIsFound)
{
	// Whole blocks of ASCII pass with one test, which must still see a character left open just before them.
	const char *starts[] = {"\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
	for (const Validator &v : VALIDATORS) {
		SCOPED_TRACE(v.name);
		for (const char *start : starts) {
			for (size_t before = 0; before < 200; before++) {
				const std::string text = std::string(before, 'a') + start + std::string(130, 'b');
				ASSERT_EQ(v.valid(text), reference_valid(text))
				    << before << " bytes, then " << testing::PrintToString(std::string(start));
			}
		}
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
