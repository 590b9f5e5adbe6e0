// SHA-1 and Base64 of the host, through OpenSSL's libcrypto.
#include "host/quorvane.h"

#include <openssl/evp.h>

void sha1hash_binary(unsigned char *dst, const char *src, size_t len)
{
	unsigned int digest_len = 0;
	EVP_Digest(src, len, dst, &digest_len, EVP_sha1(), nullptr);
}

int b64_encode(const unsigned char *src, size_t srclength, char *target, size_t targsize)
{
	size_t needed = 4 * ((srclength + 2) / 3) + 1; // padded groups of four and the NUL
	if (needed > targsize)
		return -1;
	return EVP_EncodeBlock(reinterpret_cast<unsigned char *>(target), src, static_cast<int>(srclength));
}
