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

bool digest_of(std::string_view password, Digest &out)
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

enum class Check { Right, Wrong, Busy, Unstarted };

/* Whether given is the password a past full check found right for hash: one HMAC, cheap enough for the loop. */
bool remembered_right(std::string_view given, const std::string &hash)
{
	Digest digest{};
	auto known = remembered.right.find(hash);
	return known != remembered.right.end() && digest_of(given, digest) &&
	       CRYPTO_memcmp(known->second.data(), digest.data(), digest.size()) == 0;
}

void remember_right(std::string_view given, const std::string &hash)
{
	Digest digest{};
	if (digest_of(given, digest))
		remembered.right[hash] = digest;
}

/* Ends c's registration by the result of its check: the welcome, or a refusal logged and c closing. What PASS
 * gave is wiped either way. */
void settle(ClientRec *c, Check result)
{
	const bool sent = !c->pass.empty();
	c->pass.wipe();
	if (result == Check::Right) {
		welcome(c);
		return;
	}
	std::string ip = c->client.ip ? c->client.ip : "";
	const char *why = result == Check::Busy        ? "too many password checks this second"
	                  : result == Check::Unstarted ? "the password check could not be started"
	                  : !sent                      ? "no password"
	                                               : "wrong password";
	log_line(ULOG_WARNING, "connect", "CONNECT_PASSWORD_REFUSED",
	         "refused " + c->nick + " [" + ip + "] on port " +
	             std::to_string(c->listener ? c->listener->settings.port : 0) + ": " + why);
	if (result == Check::Busy) {
		client_end(&c->client, "Too many connections checking a password, try again in a moment",
		           CLOSE_KIND_POLICY);
		return;
	}
	if (result == Check::Unstarted) {
		client_end(&c->client, "Cannot check passwords now, try again in a moment", CLOSE_KIND_POLICY);
		return;
	}
	irc_send_numeric(c, 464, ":Password incorrect");
	client_end(&c->client, "Bad password", CLOSE_KIND_POLICY);
}

void pass_checked(ClientRec *c, const std::string &hash, bool matched, const std::string &label);

/* Settles c's registration now when it can (no password asked, one remembered, none given, no allowance left);
 * true: the hash runs on the worker instead, and pass_checked settles it, with the label of the command that
 * completed the registration, if it had one. */
bool start_check(ClientRec *c, const std::string &hash)
{
	if (hash.empty() || remembered_right(c->pass.view(), hash)) {
		settle(c, Check::Right);
		return false;
	}
	if (c->pass.empty()) {
		settle(c, Check::Wrong);
		return false;
	}
	/* Taken before the work is queued, so that the allowance bounds the worker's queue too. */
	if (!pass_checks.take(now_ms(), passwd_rounds(hash))) {
		settle(c, Check::Busy);
		return false;
	}
	const std::string label = label_defer(c);
	const bool queued = worker_post(c, [c, given = c->pass, hash, label]() mutable -> WorkDone {
		const bool matched = passwd_verify(given.view(), hash);
		given.wipe();
		return [c, hash, matched, label] { pass_checked(c, hash, matched, label); };
	});
	if (!queued) {
		label_resume(c, label);
		settle(c, Check::Unstarted);
		return false;
	}
	return true;
}

/* The worker's answer for c's PASS against hash, sent with label; c's lines were held meanwhile. A rehash may
 * have changed the hash c must match: then the check starts again against the new one, and takes the label on. */
void pass_checked(ClientRec *c, const std::string &hash, bool matched, const std::string &label)
{
	if (is_dead(c))
		return;
	const bool labelled = label_resume(c, label);
	const std::string &wanted = wanted_hash(c);
	const bool again = wanted != hash && start_check(c, wanted);
	if (wanted == hash) {
		if (matched)
			remember_right(c->pass.view(), hash);
		settle(c, matched ? Check::Right : Check::Wrong);
	}
	if (labelled)
		label_end();
	if (!again)
		irc_hold(c, HOLD_WORKER, false);
}

void cmd_pass(Client *client, MessageTag *, int parc, const char *parv[])
{
	ClientRec *c = rec(client);
	/* Taken from the parameter itself: a std::string copy of it would end unwiped. */
	const std::string_view given = parc > 1 && parv[1] ? parv[1] : "";
	if (given.empty()) {
		irc_send_numeric(c, 461, "PASS :Not enough parameters");
		return;
	}
	c->pass = Secret(given.substr(0, PASS_MAX));
}

} // namespace

void pass_register(ClientRec *c)
{
	/* Its later lines wait for the answer, as they wait behind an OPER, so that they see it registered. */
	if (start_check(c, wanted_hash(c)))
		irc_hold(c, HOLD_WORKER, true);
}

void pass_forget(ClientRec *c)
{
	c->pass.wipe();
}

void register_pass()
{
	CommandAdd(nullptr, "PASS", cmd_pass, 1, CMD_UNREGISTERED);
}

} // namespace irc

} // namespace qrvn
