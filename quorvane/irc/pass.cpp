// The connection password: PASS, and its check against the listener's or the class's hash at registration.
#include "quorvane/irc/irc.h"
#include "quorvane/util/passwd.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <map>

namespace qrvn
{

namespace irc
{

namespace
{

/* Far above any password a person types, and short of what a line can carry. */
constexpr size_t PASS_MAX = 256;
constexpr size_t DIGEST_BYTES = 32; /* HMAC-SHA256 */

using Digest = std::array<unsigned char, DIGEST_BYTES>;

/* Full checks of connection passwords together, apart from OPER's: a flood of wrong ones cannot stall the loop
 * or keep operators out. */
PasswdBudget pass_checks;

/* A password once found right is remembered as a digest under a key made at start, so that the next client
 * sending it costs one HMAC instead of a full hash check; the digest tells nothing outside this process. */
struct Remembered {
	std::array<unsigned char, 32> key{};
	bool keyed = false;
	std::map<std::string, Digest> right; /* by hash */
};
Remembered remembered;

bool digest_of(const std::string &password, Digest &out)
{
	if (!remembered.keyed) {
		if (RAND_bytes(remembered.key.data(), int(remembered.key.size())) != 1)
			return false;
		remembered.keyed = true;
	}
	unsigned int size = 0;
	return HMAC(EVP_sha256(), remembered.key.data(), int(remembered.key.size()),
	            reinterpret_cast<const unsigned char *>(password.data()), password.size(), out.data(), &size) &&
	       size == out.size();
}

/* The hash that c must match: its listener's, else its class's; empty: none. */
const std::string &wanted_hash(const ClientRec *c)
{
	static const std::string none;
	if (c->listener && !c->listener->settings.password.empty())
		return c->listener->settings.password;
	return c->cls ? c->cls->password : none;
}

enum class Check { Right, Wrong, Busy };

Check check(const std::string &given, const std::string &hash)
{
	Digest digest{};
	bool digested = digest_of(given, digest);
	auto known = remembered.right.find(hash);
	if (digested && known != remembered.right.end() &&
	    CRYPTO_memcmp(known->second.data(), digest.data(), digest.size()) == 0)
		return Check::Right;
	if (!pass_checks.take(now_ms(), passwd_rounds(hash)))
		return Check::Busy;
	if (!passwd_verify(given, hash))
		return Check::Wrong;
	if (digested)
		remembered.right[hash] = digest;
	return Check::Right;
}

void cmd_pass(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	std::string given = param(parc, parv, 1);
	if (given.empty()) {
		irc_send_numeric(c, 461, "PASS :Not enough parameters");
		return;
	}
	OPENSSL_cleanse(c->pass.data(), c->pass.size());
	c->pass = given.substr(0, PASS_MAX);
	OPENSSL_cleanse(given.data(), given.size());
}

} // namespace

bool pass_accepted(ClientRec *c)
{
	const std::string &hash = wanted_hash(c);
	std::string given;
	given.swap(c->pass);
	const bool sent = !given.empty();
	Check result = hash.empty() ? Check::Right : sent ? check(given, hash) : Check::Wrong;
	OPENSSL_cleanse(given.data(), given.size());
	if (result == Check::Right)
		return true;
	std::string ip = c->client.ip ? c->client.ip : "";
	const char *why = result == Check::Busy ? "too many password checks this second"
	                  : !sent               ? "no password"
	                                        : "wrong password";
	log_line(ULOG_WARNING, "connect", "CONNECT_PASSWORD_REFUSED",
	         "refused " + c->nick + " [" + ip + "] on port " +
	             std::to_string(c->listener ? c->listener->settings.port : 0) + ": " + why);
	if (result == Check::Busy) {
		client_end(&c->client, "Too many connections checking a password, try again in a moment",
		           CLOSE_KIND_POLICY);
		return false;
	}
	irc_send_numeric(c, 464, ":Password incorrect");
	client_end(&c->client, "Bad password", CLOSE_KIND_POLICY);
	return false;
}

void register_pass()
{
	CommandAdd(nullptr, "PASS", cmd_pass, 1, CMD_UNREGISTERED);
}

} // namespace irc

} // namespace qrvn
