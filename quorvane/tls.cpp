// TLS with OpenSSL 3: a context per listener and the non-blocking accept, read and write of a client.
#include "quorvane/server.h"

#include <openssl/err.h>

#include <cerrno>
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

SSL_CTX *tls_context(const std::string &certificate, const std::string &key, std::string &error)
{
	SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
	if (!ctx) {
		error = last_error();
		return nullptr;
	}
	SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
	/* The send queue hands SSL_write the head block, which moves as earlier blocks are freed. */
	SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
	if (SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1) {
		error = certificate + ": " + last_error();
		SSL_CTX_free(ctx);
		return nullptr;
	}
	if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
		error = key + ": " + last_error();
		SSL_CTX_free(ctx);
		return nullptr;
	}
	if (SSL_CTX_check_private_key(ctx) != 1) {
		error = "the key does not match the certificate: " + last_error();
		SSL_CTX_free(ctx);
		return nullptr;
	}
	return ctx;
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

IoResult tls_accept(ClientRec *c, std::string &error)
{
	errno = 0;
	int r = SSL_accept(c->ssl);
	if (r == 1)
		return IoResult::Done;
	return result_of(c->ssl, r, error);
}

IoResult tls_read(ClientRec *c, char *buf, size_t size, size_t &got, std::string &error)
{
	errno = 0;
	int r = SSL_read_ex(c->ssl, buf, size, &got);
	if (r == 1)
		return IoResult::Done;
	got = 0;
	return result_of(c->ssl, r, error);
}

IoResult tls_write(ClientRec *c, const char *buf, size_t size, size_t &sent, std::string &error)
{
	errno = 0;
	int r = SSL_write_ex(c->ssl, buf, size, &sent);
	if (r == 1)
		return IoResult::Done;
	sent = 0;
	return result_of(c->ssl, r, error);
}

void tls_free(ClientRec *c)
{
	if (!c->ssl)
		return;
	if (!c->tls_handshaking)
		SSL_shutdown(c->ssl);
	SSL_free(c->ssl);
	c->ssl = nullptr;
	ERR_clear_error();
}

} // namespace qrvn
