// Tests of the password hashes (known answers, the text form's checks and the salt) and of the wiped holder.
#include "quorvane/util/passwd.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

/* Salt bytes 00 01 .. 0f; the digests below are Python's hashlib.pbkdf2_hmac("sha256", password, salt, 10000). */
const unsigned char SALT[qrvn::PASSWD_SALT_BYTES] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The text form is the scheme, the rounds, the salt and the digest, parted by dollar signs, with
// salt and digest in padded Base64. HORSE belongs to the password "correct horse" and EMPTY to the
// empty password, both with SALT and 10000 rounds.
const std::string HORSE = "$pbkdf2-sha256$10000$AAECAwQFBgcICQoLDA0ODw==$5RUHDgNTp9sBOWGYS4e6u57cz/Sq3/TQgaDP/8MW6L8=";
const std::string EMPTY = "$pbkdf2-sha256$10000$AAECAwQFBgcICQoLDA0ODw==$5BjCbwjEcp0jmr1G6wuWVURn4j37BvKuUD8n6Hk68MA=";

TEST(Passwd, HashWithMatchesAnotherImplementation)
{
	// With salt and rounds given, the result is fixed, so the whole text can be compared, not just
	// the digest.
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
	// The parts of HORSE, from which the cases below build hashes that differ from it in one
	// field, so a refusal can be traced to that field.
	const std::string head = "$pbkdf2-sha256$";
	const std::string salt = "AAECAwQFBgcICQoLDA0ODw==";
	const std::string digest = "5RUHDgNTp9sBOWGYS4e6u57cz/Sq3/TQgaDP/8MW6L8=";
	// The hash with one digest bit off changes just the last character before the padding. It is
	// still well formed, so only the comparison of the digests can refuse it.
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
	// Everything but the number of rounds is in order here, so passwd_is_hash has to check the
	// range as well as the shape.
	EXPECT_FALSE(qrvn::passwd_is_hash(head + "9999$" + salt + "$" + digest));
	EXPECT_FALSE(qrvn::passwd_is_hash("hunter2"));
	EXPECT_FALSE(qrvn::passwd_is_hash(""));
}

TEST(Passwd, FreshHashesCarryTheirOwnSaltAndTheDefaultRounds)
{
	std::string a = qrvn::passwd_hash("s3cret");
	// The same password again: the two texts can differ only if each call draws its own salt.
	std::string b = qrvn::passwd_hash("s3cret");
	ASSERT_FALSE(a.empty());
	EXPECT_NE(a, b);
	// Searching backwards from position 0 can match only there, which makes this a test for the
	// prefix. The dollar sign after the rounds ends the number, so a longer number with the same
	// first digits does not pass.
	EXPECT_EQ(a.rfind(std::string(qrvn::PASSWD_SCHEME) + std::to_string(qrvn::PASSWD_ITERATIONS) + "$", 0), 0u);
	EXPECT_TRUE(qrvn::passwd_verify("s3cret", a));
	EXPECT_TRUE(qrvn::passwd_verify("s3cret", b));
	EXPECT_FALSE(qrvn::passwd_verify("s3cret!", a));
}

// passwd_rounds answers 0 for a text it does not accept, so a caller can tell a bad hash from a
// costly one.
TEST(Passwd, RoundsAreReadFromWellFormedHashesOnly)
{
	// The scheme with its two dollar signs takes 15 characters and "10000" another 5, so
	// substr(20) starts at the dollar sign before the salt and only the rounds are exchanged.
	const std::string most = "$pbkdf2-sha256$" + std::to_string(qrvn::PASSWD_MAX_ITERATIONS) + HORSE.substr(20);
	const std::string too_many =
	    "$pbkdf2-sha256$" + std::to_string(qrvn::PASSWD_MAX_ITERATIONS + 1) + HORSE.substr(20);
	EXPECT_EQ(qrvn::passwd_rounds(HORSE), 10000);
	EXPECT_EQ(qrvn::passwd_rounds(most), qrvn::PASSWD_MAX_ITERATIONS);
	EXPECT_EQ(qrvn::passwd_rounds(too_many), 0);
	EXPECT_EQ(qrvn::passwd_rounds("hunter2"), 0);
	// Without its last character the digest lacks its Base64 padding, which is enough to refuse
	// the hash.
	EXPECT_EQ(qrvn::passwd_rounds(HORSE.substr(0, HORSE.size() - 1)), 0);
}

// The budget works as a bucket of rounds: it starts full at the burst, each admitted check takes
// its rounds out, and time puts them back up to the burst. The steps share one budget, so each
// depends on what the earlier ones left and their order matters.
TEST(Passwd, BudgetAdmitsABurstThenTheRoundsOfEachSecond)
{
	struct Step {
		const char *name;
		int64_t now_ms;
		long rounds;
		bool admitted;
	};
	const long one = qrvn::PASSWD_ITERATIONS;
	// Burst and refill counted in whole checks of the default cost, so the loops below can use
	// them up exactly.
	const long burst = qrvn::PASSWD_ROUNDS_BURST / one;
	const long per_second = qrvn::PASSWD_ROUNDS_PER_SECOND / one;
	// A remainder would stay in the bucket after the first burst, and the step asking for a single
	// round could then be admitted.
	static_assert(qrvn::PASSWD_ROUNDS_BURST % qrvn::PASSWD_ITERATIONS == 0, "whole checks in a burst");
	static_assert(qrvn::PASSWD_ROUNDS_PER_SECOND % qrvn::PASSWD_ITERATIONS == 0, "whole checks a second");
	static_assert(qrvn::PASSWD_MAX_ITERATIONS > qrvn::PASSWD_ROUNDS_BURST, "one check may pass the burst");
	std::vector<Step> steps;
	for (long i = 0; i < burst; i++)
		steps.push_back({"a check of the first burst", 1000, one, true});
	steps.push_back({"one more at once", 1000, one, false});
	steps.push_back({"a cheap one does not fit either", 1000, 1, false});
	// One check's worth of rounds returns in 1000 / per_second ms. With 4 checks a second that is
	// 250 ms: refused at 1249, admitted at 1250. The refusals in between must take nothing, or the
	// check at 1250 would fail too.
	steps.push_back({"not yet the rounds of one check", 1000 + 1000 / per_second - 1, one, false});
	steps.push_back({"one check's worth later", 1000 + 1000 / per_second, one, true});
	// Exactly 1000 ms after the last admitted check, which left the bucket empty, so one second's
	// rounds are there and no more.
	for (long i = 0; i < per_second; i++)
		steps.push_back({"a second later, that second's checks", 2000 + 1000 / per_second, one, true});
	steps.push_back({"and no more", 2000 + 1000 / per_second, one, false});
	steps.push_back({"a clock going back adds nothing", 500, one, false});
	// The pause is worth far more than a burst, but the surplus is not saved up: after one full
	// burst not even a single round is left.
	steps.push_back({"a long pause fills it again", 1000000, qrvn::PASSWD_ROUNDS_BURST, true});
	steps.push_back({"empty after that", 1000000, 1, false});
	// A full bucket admits a check dearer than the burst; otherwise a hash with that many rounds
	// could never be verified. The balance goes below zero, so a second later even one round is
	// refused.
	steps.push_back({"full again", 2000000, qrvn::PASSWD_MAX_ITERATIONS, true});
	steps.push_back({"a hash beyond the burst leaves a debt", 2001000, 1, false});
	steps.push_back({"paid off in time", 3000000, one, true});
	qrvn::PasswdBudget budget;
	for (const Step &s : steps) {
		SCOPED_TRACE(testing::Message() << s.name << " at " << s.now_ms);
		EXPECT_EQ(budget.take(s.now_ms, s.rounds), s.admitted);
	}
}

/* What a password check's job does with its copy: the copy travels in a std::function, is wiped when used, and
 * the original keeps its text; a moved-from holder is left empty, one assigned over holds the new text. Short
 * texts too, which a std::string would keep in its own buffer. */
TEST(Secret, CopiesTravelAndWipeApart)
{
	for (const std::string &text : {std::string("pw"), std::string(100, 'p')}) {
		SCOPED_TRACE(text.size());
		qrvn::Secret original(text);
		// The job captures a Secret of its own, and mutable lets it wipe that copy. The text is
		// captured by reference, which is fine because the job runs within this pass of the loop.
		std::function<bool()> job = [copy = original, &text]() mutable {
			const bool seen = copy.view() == text;
			copy.wipe();
			return seen && copy.empty() && copy.view().empty();
		};
		// Copying the std::function copies the captured Secret along with it, so the wipe in
		// queued must not reach the original.
		std::function<bool()> queued = job;
		EXPECT_TRUE(queued());
		EXPECT_EQ(original.view(), text);
		qrvn::Secret moved(std::move(original));
		// Reading the moved-from holder is intended: the move must leave no second copy of the
		// text behind.
		EXPECT_TRUE(original.empty());
		EXPECT_EQ(moved.view(), text);
		qrvn::Secret assigned("old");
		assigned = moved;
		EXPECT_EQ(assigned.view(), text);
		assigned = qrvn::Secret("new");
		EXPECT_EQ(assigned.view(), "new");
		moved = std::move(assigned);
		EXPECT_TRUE(assigned.empty());
		EXPECT_EQ(moved.view(), "new");
	}
}

} // namespace
