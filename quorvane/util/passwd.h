// Passwords: their hashes (PBKDF2-HMAC-SHA256 with a random salt, in a text that names its own parameters), and
// the holder of a plain-text password that wipes it.
#ifndef QUORVANE_UTIL_PASSWD_H
#define QUORVANE_UTIL_PASSWD_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qrvn
{

/* The text form: "$pbkdf2-sha256$ITERATIONS$SALT$DIGEST", SALT and DIGEST in padded Base64. */
constexpr std::string_view PASSWD_SCHEME = "$pbkdf2-sha256$";
/* OWASP's figure for PBKDF2-HMAC-SHA256 (2023); about a fifth of a second on one core. */
constexpr int PASSWD_ITERATIONS = 600000;
/* Bounds a hash in a file must keep: fewer rounds are too cheap to guess against, and more would keep an OPER
 * waiting for seconds. */
constexpr long PASSWD_MIN_ITERATIONS = 10000;
constexpr long PASSWD_MAX_ITERATIONS = 5000000;
constexpr size_t PASSWD_SALT_BYTES = 16;   /* 128 bits, beyond any precomputed table */
constexpr size_t PASSWD_DIGEST_BYTES = 32; /* SHA-256's own size */

/* The hash of password with a fresh random salt; empty when the random source fails. */
std::string passwd_hash(std::string_view password);
/* The hash with the given salt and rounds, for tests and for passwd_hash. */
std::string passwd_hash_with(std::string_view password, std::span<const unsigned char> salt, long iterations);
/* True when text is a hash this file writes, with rounds inside the bounds above. */
bool passwd_is_hash(std::string_view text);
/* True when password matches hash; the digests are compared in constant time. False for a malformed hash. */
bool passwd_verify(std::string_view password, std::string_view hash);
/* The rounds a hash names; 0 for a malformed hash. */
long passwd_rounds(std::string_view hash);

/* Rounds of PBKDF2 the whole server may queue, so that many clients sending OPER at once cannot pile up work
 * for the thread that checks them: a burst of six checks of a default hash (about a second), then two a second. */
constexpr long PASSWD_ROUNDS_BURST = 6L * PASSWD_ITERATIONS;
constexpr long PASSWD_ROUNDS_PER_SECOND = 2L * PASSWD_ITERATIONS;

/* The server-wide allowance of password checks on a millisecond clock, full at first. A full allowance admits any
 * one check, so that a hash of more rounds than the burst can still be checked (the allowance then owes them). */
class PasswdBudget
{
public:
	/* True: a check of that many rounds may run at now_ms, and is counted. False: the allowance is spent. */
	bool take(int64_t now_ms, long rounds);

private:
	bool started_ = false;
	int64_t last_ms_ = 0;
	long level_ = PASSWD_ROUNDS_BURST;
};

/* A plain-text password that is wiped (in a way the compiler cannot leave out) wherever it ends: destroyed,
 * assigned over, moved from or wiped by hand. Its bytes never sit in a short-string buffer, whose copies a move
 * would leave behind. Copies are wiped as they end too, so that it may travel in a std::function. */
class Secret
{
public:
	Secret() = default;
	explicit Secret(std::string_view text);
	Secret(const Secret &other);
	Secret(Secret &&other) noexcept;
	Secret &operator=(const Secret &other);
	Secret &operator=(Secret &&other) noexcept;
	~Secret();

	std::string_view view() const; /* valid until the next change */
	bool empty() const;
	void wipe(); /* the bytes are overwritten and it is empty */

private:
	std::vector<char> bytes_;
};

} // namespace qrvn

#endif
