// UTF-8 validation and repair of the host (invalid sequences become U+FFFD), and cuts at character boundaries.
#include "host/quorvane.h"
#include "quorvane/util/utf8_cut.h"

#include <string.h>

namespace
{

constexpr unsigned char REPLACEMENT[] = {0xEF, 0xBF, 0xBD}; // U+FFFD
constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;

struct Lead {
	size_t length;                      /* bytes of the sequence, 0 for a byte that starts none */
	unsigned char second_lo, second_hi; /* the range allowed for its second byte */
};

/* RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF. */
Lead lead_of(unsigned char c)
{
	if (c < 0x80)
		return {1, 0, 0};
	if (c >= 0xC2 && c <= 0xDF)
		return {2, 0x80, 0xBF};
	if (c == 0xE0)
		return {3, 0xA0, 0xBF}; // overlong below U+0800
	if (c == 0xED)
		return {3, 0x80, 0x9F}; // surrogates U+D800 to U+DFFF
	if (c >= 0xE1 && c <= 0xEF)
		return {3, 0x80, 0xBF};
	if (c == 0xF0)
		return {4, 0x90, 0xBF}; // overlong below U+10000
	if (c == 0xF4)
		return {4, 0x80, 0x8F}; // above U+10FFFF
	if (c >= 0xF1 && c <= 0xF3)
		return {4, 0x80, 0xBF};
	return {0, 0, 0};
}

/* The bytes at s that form one unit: a valid sequence (*valid set), or the longest start of one that
 * broke off, which is replaced by a single U+FFFD. The text ends at its NUL, which no unit includes. */
size_t next_unit(const unsigned char *s, bool *valid)
{
	Lead lead = lead_of(s[0]);
	*valid = false;
	if (lead.length == 0)
		return 1;
	if (lead.length == 1) {
		*valid = true;
		return 1;
	}
	if (s[1] < lead.second_lo || s[1] > lead.second_hi)
		return 1;
	size_t i = 2;
	while (i < lead.length && s[i] >= 0x80 && s[i] <= 0xBF)
		i++;
	*valid = i == lead.length;
	return i;
}

/* The length of the run of ASCII bytes that starts the n bytes at s, in whole words: most IRC text is
 * ASCII, and a word with no high bit set is eight valid characters at once. */
size_t ascii_words(const unsigned char *s, size_t n)
{
	size_t i = 0;
	for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
		uint64_t v;
		memcpy(&v, s + i, sizeof v);
		if (v & HIGH_BITS)
			break;
	}
	return i;
}

} // namespace

char *qrvn_utf8_make_valid(const char *str, char *outputbuf, size_t outputbuflen, int /*strict_length_check*/)
{
	if (!str)
		return nullptr;
	const unsigned char *s = reinterpret_cast<const unsigned char *>(str);
	const unsigned char *p = s + ascii_words(s, strlen(str));
	bool valid = true;
	while (*p && valid)
		p += next_unit(p, &valid);
	if (valid)
		return const_cast<char *>(str); // nothing to repair: no copy, nothing cut
	if (outputbuflen == 0)
		return nullptr;

	const size_t room = outputbuflen - 1; // the NUL always fits
	size_t out = 0;
	for (p = s; *p;) {
		size_t consumed = next_unit(p, &valid);
		const unsigned char *bytes = valid ? p : REPLACEMENT;
		size_t n = valid ? consumed : sizeof REPLACEMENT;
		if (out + n > room)
			break; // cut before the character that does not fit, never inside it
		memcpy(outputbuf + out, bytes, n);
		out += n;
		p += consumed;
	}
	outputbuf[out] = '\0';
	return outputbuf;
}

size_t qrvn::utf8_cut(std::string_view text, size_t limit)
{
	if (text.size() <= limit)
		return text.size();
	size_t n = limit;
	/* Step back over continuation bytes to the start of the character that would be split. */
	while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
		n--;
	return n;
}
