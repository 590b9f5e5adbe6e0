// Tests of the operator password hashes: known answers, the text form's checks and the salt.
#include "quorvane/util/passwd.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

/* Salt bytes 00 01 .. 0f; the digests below are Python's hashlib.pbkdf2_hmac("sha256", password, salt, 10000). */
const unsigned char SALT[qrvn::PASSWD_SALT_BYTES] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const std::string HORSE = "$pbkdf2-sha256$10000$AAECAwQFBgcICQoLDA0ODw==$5RUHDgNTp9sBOWGYS4e6u57cz/Sq3/TQgaDP/8MW6L8=";
const std::string EMPTY = "$pbkdf2-sha256$10000$AAECAwQFBgcICQoLDA0ODw==$5BjCbwjEcp0jmr1G6wuWVURn4j37BvKuUD8n6Hk68MA=";

TEST(Passwd, HashWithMatchesAnotherImplementation)
{
	EXPECT_EQ(qrvn::passwd_hash_with("correct horse", SALT, 10000), HORSE);
	EXPECT_EQ(qrvn::passwd_hash_with("", SALT, 10000), EMPTY);
}

TEST(Passwd, VerifyAcceptsOnlyTheRightPasswordAndWellFormedHashes)
{
	struct Case {
		const char *name;
		std::string password;
		std::string hash;
		bool match;
	};
	const std::string head = "$pbkdf2-sha256$";
	const std::string salt = "AAECAwQFBgcICQoLDA0ODw==";
	const std::string digest = "5RUHDgNTp9sBOWGYS4e6u57cz/Sq3/TQgaDP/8MW6L8=";
	const Case cases[] = {
	    {"right password", "correct horse", HORSE, true},
	    {"empty password of its own hash", "", EMPTY, true},
	    {"wrong password", "correct horsf", HORSE, false},
	    {"password with a trailing space", "correct horse ", HORSE, false},
	    {"empty password", "", HORSE, false},
	    {"clear text in place of a hash", "correct horse", "correct horse", false},
	    {"other scheme", "correct horse", "$pbkdf2-sha512$10000$" + salt + "$" + digest, false},
	    {"other rounds", "correct horse", head + "10001$" + salt + "$" + digest, false},
	    {"rounds below the floor", "correct horse", head + "9999$" + salt + "$" + digest, false},
	    {"rounds above the ceiling", "correct horse", head + "5000001$" + salt + "$" + digest, false},
	    {"rounds with a leading zero", "correct horse", head + "010000$" + salt + "$" + digest, false},
	    {"rounds not a number", "correct horse", head + "1e5$" + salt + "$" + digest, false},
	    {"short salt", "correct horse", head + "10000$AAECAwQFBgcICQoLDA0O$" + digest, false},
	    {"salt without padding", "correct horse", head + "10000$AAECAwQFBgcICQoLDA0ODw$" + digest, false},
	    {"salt not Base64", "correct horse", head + "10000$AAECAwQFBgcICQoLDA0OD!==$" + digest, false},
	    {"digest cut short", "correct horse", HORSE.substr(0, HORSE.size() - 4), false},
	    {"digest one bit off", "correct horse",
	     head + "10000$" + salt + "$5RUHDgNTp9sBOWGYS4e6u57cz/Sq3/TQgaDP/8MW6L4=", false},
	    {"no digest", "correct horse", head + "10000$" + salt, false},
	    {"text after the digest", "correct horse", HORSE + "$", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(qrvn::passwd_verify(c.password, c.hash), c.match);
		/* A hash that matches must be one the configuration accepts; a malformed one must not be. */
		if (c.match) {
			EXPECT_TRUE(qrvn::passwd_is_hash(c.hash));
		}
	}
	EXPECT_FALSE(qrvn::passwd_is_hash(head + "9999$" + salt + "$" + digest));
	EXPECT_FALSE(qrvn::passwd_is_hash("hunter2"));
	EXPECT_FALSE(qrvn::passwd_is_hash(""));
}

TEST(Passwd, FreshHashesCarryTheirOwnSaltAndTheDefaultRounds)
{
	std::string a = qrvn::passwd_hash("s3cret");
	std::string b = qrvn::passwd_hash("s3cret");
	ASSERT_FALSE(a.empty());
	EXPECT_NE(a, b);
	EXPECT_EQ(a.rfind(std::string(qrvn::PASSWD_SCHEME) + std::to_string(qrvn::PASSWD_ITERATIONS) + "$", 0), 0u);
	EXPECT_TRUE(qrvn::passwd_verify("s3cret", a));
	EXPECT_TRUE(qrvn::passwd_verify("s3cret", b));
	EXPECT_FALSE(qrvn::passwd_verify("s3cret!", a));
}

} // namespace
