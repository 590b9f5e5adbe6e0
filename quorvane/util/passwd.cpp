// Operator password hashes through OpenSSL's PBKDF2, their text form, the constant-time check and the budget of
// checks.
#include "quorvane/util/passwd.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace qrvn
{

namespace
{

// Writes and reads hashes that carry their own rounds and salt, so verification repeats the
// derivation with the stored values and a change of the default rounds leaves older hashes usable
// within the bounds. Each reader of a hash goes through the same strict parser, which yields all
// three fields or nothing. The budget meters work in rounds, not in checks, and the secret holder
// overwrites its buffer before giving it up.
struct Parsed {
	long iterations = 0;
	std::vector<unsigned char> salt;
	std::vector<unsigned char> digest;
};

std::string base64(std::span<const unsigned char> bytes)
{
	// The extra byte takes the NUL that EVP_EncodeBlock writes, and the resize drops it: 16 bytes
	// need 24 characters, so 25 are allocated.
	std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
	int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes.data(), int(bytes.size()));
	out.resize(size_t(n));
	return out;
}

/* Padded Base64 of exactly want bytes, or nothing. */
std::optional<std::vector<unsigned char>> unbase64(std::string_view text, size_t want)
{
	// The length is settled before decoding: a 16-byte salt is 24 characters, a 32-byte digest 44.
	if (text.empty() || text.size() % 4 != 0 || text.size() != 4 * ((want + 2) / 3))
		return std::nullopt;
	std::vector<unsigned char> out(text.size() / 4 * 3);
	int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
	/* EVP_DecodeBlock counts the padding as decoded zero bytes. */
	size_t padding = size_t(text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0);
	// For a salt, 24 characters decode to 18 bytes, and "==" takes off 2 to give 16; with a single
	// "=" 17 remain and the text is refused.
	if (n < 0 || size_t(n) - padding != want)
		return std::nullopt;
	out.resize(want);
	return out;
}

std::optional<long> parse_rounds(std::string_view text)
{
	// Eight digits at most keep the sum below within a 32-bit long.
	if (text.empty() || text.size() > 8 || text[0] == '0')
		return std::nullopt;
	long n = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return std::nullopt;
		n = n * 10 + (c - '0');
	}
	if (n < PASSWD_MIN_ITERATIONS || n > PASSWD_MAX_ITERATIONS)
		return std::nullopt;
	return n;
}

std::optional<Parsed> parse(std::string_view text)
{
	if (!text.starts_with(PASSWD_SCHEME))
		return std::nullopt;
	text.remove_prefix(PASSWD_SCHEME.size());
	size_t cut1 = text.find('$');
	// A third '$' ends up in the digest text, where it is no Base64 character and fails the
	// decoding.
	size_t cut2 = cut1 == std::string_view::npos ? cut1 : text.find('$', cut1 + 1);
	if (cut2 == std::string_view::npos)
		return std::nullopt;
	std::optional<long> rounds = parse_rounds(text.substr(0, cut1));
	auto salt = unbase64(text.substr(cut1 + 1, cut2 - cut1 - 1), PASSWD_SALT_BYTES);
	auto digest = unbase64(text.substr(cut2 + 1), PASSWD_DIGEST_BYTES);
	if (!rounds || !salt || !digest)
		return std::nullopt;
	return Parsed{*rounds, std::move(*salt), std::move(*digest)};
}

bool derive(std::string_view password, std::span<const unsigned char> salt, long iterations,
            unsigned char (&out)[PASSWD_DIGEST_BYTES])
{
	return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()), int(iterations),
	                         EVP_sha256(), int(sizeof out), out) == 1;
}

} // namespace

// The rounds are not checked here: with fewer than 10000 a hash is produced that passwd_verify
// then refuses.
std::string passwd_hash_with(std::string_view password, std::span<const unsigned char> salt, long iterations)
{
	unsigned char digest[PASSWD_DIGEST_BYTES];
	if (!derive(password, salt, iterations, digest))
		return "";
	return std::string(PASSWD_SCHEME) + std::to_string(iterations) + "$" + base64(salt) + "$" + base64(digest);
}

std::string passwd_hash(std::string_view password)
{
	unsigned char salt[PASSWD_SALT_BYTES];
	if (RAND_bytes(salt, int(sizeof salt)) != 1)
		return "";
	return passwd_hash_with(password, salt, PASSWD_ITERATIONS);
}

bool passwd_is_hash(std::string_view text)
{
	return parse(text).has_value();
}

bool passwd_verify(std::string_view password, std::string_view hash)
{
	std::optional<Parsed> p = parse(hash);
	if (!p)
		return false;
	unsigned char digest[PASSWD_DIGEST_BYTES];
	if (!derive(password, p->salt, p->iterations, digest))
		return false;
	return CRYPTO_memcmp(digest, p->digest.data(), sizeof digest) == 0;
}

long passwd_rounds(std::string_view hash)
{
	std::optional<Parsed> p = parse(hash);
	return p ? p->iterations : 0;
}

bool PasswdBudget::take(int64_t now_ms, long rounds)
{
	/* Past this long the allowance is full anyway; the bound keeps the product below from overflowing. */
	constexpr int64_t REFILL_MS = 1000 * PASSWD_ROUNDS_BURST / PASSWD_ROUNDS_PER_SECOND + 1000;
	int64_t elapsed = started_ ? std::clamp<int64_t>(now_ms - last_ms_, 0, REFILL_MS) : 0;
	// The clock mark never moves back, so time that was already credited is not credited again
	// after a backward step.
	last_ms_ = started_ ? std::max(last_ms_, now_ms) : now_ms;
	started_ = true;
	level_ = long(std::min<int64_t>(PASSWD_ROUNDS_BURST, level_ + elapsed * PASSWD_ROUNDS_PER_SECOND / 1000));
	// Six checks of 600000 rounds empty a full 3600000; 500 ms later 600000 are back and one more
	// passes. A check of 5000000 passes only at the full level and leaves -1400000 to be refilled
	// first.
	if (level_ < rounds && level_ < PASSWD_ROUNDS_BURST)
		return false;
	level_ -= rounds;
	return true;
}

Secret::Secret(std::string_view text) : bytes_(text.begin(), text.end())
{
}

Secret::Secret(const Secret &other) : bytes_(other.bytes_)
{
}

/* A vector's move hands its buffer over whole: nothing of the text stays behind in other. */
Secret::Secret(Secret &&other) noexcept : bytes_(std::move(other.bytes_))
{
	other.bytes_.clear();
}

Secret &Secret::operator=(const Secret &other)
{
	if (this != &other) {
		// Wiping comes first because the assignment may free or reuse the old buffer; without the
		// self-check it would erase the source too.
		wipe();
		bytes_ = other.bytes_;
	}
	return *this;
}

Secret &Secret::operator=(Secret &&other) noexcept
{
	if (this != &other) {
		wipe();
		bytes_ = std::move(other.bytes_);
		other.bytes_.clear();
	}
	return *this;
}

Secret::~Secret()
{
	wipe();
}

std::string_view Secret::view() const
{
	return {bytes_.data(), bytes_.size()};
}

bool Secret::empty() const
{
	return bytes_.empty();
}

void Secret::wipe()
{
	// The overwrite must precede clear(), which sets the size to zero. No method grows the vector
	// in place, since a reallocation would free the old bytes unwiped.
	OPENSSL_cleanse(bytes_.data(), bytes_.size());
	bytes_.clear();
}

} // namespace qrvn
