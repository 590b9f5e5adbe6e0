// Tests of the host's string utilities.
#include "host/quorvane.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Strings, StrlcpyAndStrlcatBoundAndTerminate)
{
	char buf[8];
	// The result is the length of the source, 10, although only 7 characters and the NUL fit. A
	// result not below the buffer's size therefore tells of a cut.
	EXPECT_EQ(strlcpy(buf, "abcdefghij", sizeof buf), 10u);
	EXPECT_STREQ(buf, "abcdefg");
	EXPECT_EQ(strlcpy(buf, "ab", sizeof buf), 2u);
	EXPECT_STREQ(buf, "ab");
	// 2 characters present and 6 to add make 8, one too many for 7 characters and the NUL, so the
	// h is lost.
	EXPECT_EQ(strlcat(buf, "cdefgh", sizeof buf), 8u);
	EXPECT_STREQ(buf, "abcdefg");
	EXPECT_EQ(strlcat(buf, "x", sizeof buf), 8u);
	EXPECT_STREQ(buf, "abcdefg");
}

TEST(Strings, StrtokenSplitsInPlaceAndSkipsEmptyTokens)
{
	struct Case {
		const char *text;
		std::vector<std::string> tokens;
	};
	const Case cases[] = {
	    {"a,b,c", {"a", "b", "c"}}, {",,a,,b,", {"a", "b"}}, {",,,", {}}, {"", {}}, {" a , b", {" a ", " b"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// strtoken writes into the text it splits, so it gets a copy and not the literal.
		std::string text = c.text;
		char *save = nullptr;
		std::vector<std::string> got;
		// The first call passes the text, later ones null, and save carries the position between
		// them.
		for (char *t = strtoken(&save, text.data(), ","); t; t = strtoken(&save, nullptr, ","))
			got.push_back(t);
		EXPECT_EQ(got, c.tokens);
	}
}

TEST(Strings, SkipWhitespaceAndDuplicates)
{
	char text[] = " \t x ";
	char *p = text;
	skip_whitespace(&p);
	EXPECT_STREQ(p, "x ");
	char *copy = our_strdup("hello");
	EXPECT_STREQ(copy, "hello");
	free(copy);
	auto *zeroed = static_cast<unsigned char *>(safe_alloc(64));
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(zeroed[i], 0);
	free(zeroed);
}

TEST(Strings, IsValidIp)
{
	const std::pair<const char *, int> cases[] = {
	    {"192.0.2.1", 1},     {"2001:db8::1", 1},  {"::ffff:192.0.2.1", 1}, {"", 0},
	    {"[2001:db8::1]", 0}, {"192.0.2.1:80", 0}, {"192.0.2", 0},          {"example.test", 0},
	};
	for (const auto &[ip, valid] : cases) {
		SCOPED_TRACE(ip);
		// Compared as truth values, so any non-zero result counts as valid.
		EXPECT_EQ(is_valid_ip(ip) != 0, valid != 0);
	}
}

TEST(Crypto, Sha1AndBase64GiveTheRfc6455AcceptValue)
{
	const char text[] = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
	unsigned char digest[20];
	// The NUL at the end of the literal is not part of the hashed text.
	sha1hash_binary(digest, text, sizeof text - 1);
	char accept[64];
	// 20 bytes are 6 groups of three and 2 bytes over, so 7 groups of four characters: 28.
	EXPECT_EQ(b64_encode(digest, sizeof digest, accept, sizeof accept), 28);
	EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
	// Room for the 28 characters but not for the NUL, which must give -1 and not an unterminated
	// text.
	char small[28];
	EXPECT_EQ(b64_encode(digest, sizeof digest, small, sizeof small), -1);
}
