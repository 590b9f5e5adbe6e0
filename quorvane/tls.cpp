// TLS with OpenSSL 3: a context per listener, a client context per gateway, and the non-blocking handshakes, reads
// and writes of a session.
#include "quorvane/server.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qrvn
{

static std::string last_error()
{
	unsigned long e = ERR_get_error();
	ERR_clear_error();
	if (!e)
		return "unknown TLS error";
	char buf[256];
	ERR_error_string_n(e, buf, sizeof buf);
	return buf;
}

/* Whether path can be opened for reading; the reason in words when not. OpenSSL's own message for a missing
 * file names only its system library. */
static bool readable(const std::string &path, std::string &why)
{
	FILE *f = fopen(path.c_str(), "r");
	if (!f) {
		why = strerror(errno);
		return false;
	}
	fclose(f);
	return true;
}

SSL_CTX *tls_context(const std::string &certificate, const std::string &key, TlsFault &fault, std::string &error)
{
	fault = TlsFault::Library;
	SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
	if (!ctx) {
		error = last_error();
		return nullptr;
	}
	SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
	/* The send queue hands SSL_write its head block, or a copy of the blocks at its head: the same bytes on a
	 * retry, but not always at the same address. */
	SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
	if (!readable(certificate, error)) {
		fault = TlsFault::CertificateMissing;
	} else if (SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1) {
		fault = TlsFault::Certificate;
		error = "not a PEM certificate (" + last_error() + ")";
	} else if (!readable(key, error)) {
		fault = TlsFault::KeyMissing;
	} else if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
		/* OpenSSL checks the key against the certificate as it loads it. */
		bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
		fault = mismatch ? TlsFault::Mismatch : TlsFault::Key;
		error = mismatch ? "the key does not belong to the certificate"
		                 : "not a PEM private key, or one protected by a passphrase (" + last_error() + ")";
	} else if (SSL_CTX_check_private_key(ctx) != 1) {
		fault = TlsFault::Mismatch;
		ERR_clear_error();
		error = "the key does not belong to the certificate";
	} else {
		fault = TlsFault::None;
		return ctx;
	}
	ERR_clear_error();
	SSL_CTX_free(ctx);
	return nullptr;
}

static IoResult result_of(SSL *ssl, int ret, std::string &error)
{
	int e = SSL_get_error(ssl, ret);
	switch (e) {
	case SSL_ERROR_WANT_READ:
		return IoResult::WantRead;
	case SSL_ERROR_WANT_WRITE:
		return IoResult::WantWrite;
	case SSL_ERROR_ZERO_RETURN:
		return IoResult::Closed;
	case SSL_ERROR_SYSCALL:
		ERR_clear_error();
		error = errno ? strerror(errno) : "connection closed";
		return errno ? IoResult::Failed : IoResult::Closed;
	default:
		error = last_error();
		return IoResult::Failed;
	}
}

SSL_CTX *tls_client_context(bool verify, std::string &error)
{
	SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
	if (!ctx) {
		error = last_error();
		return nullptr;
	}
	SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
	/* The relay hands SSL_write the unsent rest of its queue, which moves as the queue is compacted. */
	SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
	if (verify && SSL_CTX_set_default_verify_paths(ctx) != 1) {
		error = "the system's certificate store: " + last_error();
		SSL_CTX_free(ctx);
		return nullptr;
	}
	SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
	return ctx;
}

SSL *tls_client_session(SSL_CTX *ctx, int fd, const std::string &host, bool verify)
{
	SSL *ssl = SSL_new(ctx);
	if (!ssl)
		return nullptr;
	SSL_set_fd(ssl, fd);
	SSL_set_connect_state(ssl);
	/* RFC 6066 section 3: a server name, never an address literal, goes into SNI. */
	bool address = is_valid_ip(host.c_str());
	if (!address)
		SSL_set_tlsext_host_name(ssl, host.c_str());
	if (verify) {
		X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
		int ok = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
		                 : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
		if (ok != 1) {
			SSL_free(ssl);
			ERR_clear_error();
			return nullptr;
		}
	}
	return ssl;
}

IoResult tls_connect(SSL *ssl, std::string &error)
{
	errno = 0;
	int r = SSL_connect(ssl);
	if (r == 1)
		return IoResult::Done;
	IoResult result = result_of(ssl, r, error);
	long verified = SSL_get_verify_result(ssl);
	if (result == IoResult::Failed && verified != X509_V_OK)
		error = std::string("certificate not trusted: ") + X509_verify_cert_error_string(verified);
	return result;
}

/* The alerts of a client that will not take the listener's certificate: a browser meeting a self-signed one. */
static bool refuses_certificate(unsigned long e)
{
	if (ERR_GET_LIB(e) != ERR_LIB_SSL)
		return false;
	switch (ERR_GET_REASON(e)) {
	case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
	case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
	case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
	case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
	case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
		return true;
	default:
		return false;
	}
}

IoResult tls_accept(SSL *ssl, std::string &error)
{
	errno = 0;
	int r = SSL_accept(ssl);
	if (r == 1)
		return IoResult::Done;
	const bool refused = refuses_certificate(ERR_peek_error());
	IoResult result = result_of(ssl, r, error);
	if (result == IoResult::Failed && refused)
		error +=
		    " (the client does not trust this listener's certificate; a browser takes a self-signed one once "
		    "it was accepted at the listener's https:// address)";
	return result;
}

IoResult tls_read(SSL *ssl, char *buf, size_t size, size_t &got, std::string &error)
{
	errno = 0;
	int r = SSL_read_ex(ssl, buf, size, &got);
	if (r == 1)
		return IoResult::Done;
	got = 0;
	return result_of(ssl, r, error);
}

IoResult tls_write(SSL *ssl, const char *buf, size_t size, size_t &sent, std::string &error)
{
	errno = 0;
	int r = SSL_write_ex(ssl, buf, size, &sent);
	if (r == 1)
		return IoResult::Done;
	sent = 0;
	return result_of(ssl, r, error);
}

void tls_end(SSL *ssl, bool established)
{
	if (!ssl)
		return;
	if (established)
		SSL_shutdown(ssl);
	SSL_free(ssl);
	ERR_clear_error();
}

void tls_free(ClientRec *c)
{
	tls_end(c->ssl, !c->tls_handshaking);
	c->ssl = nullptr;
}

} // namespace qrvn
