// UTF-8 validation and repair of the host (invalid sequences become U+FFFD), and cuts at character boundaries.
#include "host/quorvane.h"
#include "quorvane/util/utf8.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QRVN_UTF8_SIMD 1
#endif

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

/* The bytes s to s + n as one text, unit by unit. */
bool valid_scalar(const unsigned char *s, size_t n)
{
	const unsigned char *p = s + ascii_words(s, n);
	const unsigned char *end = s + n;
	bool valid = true;
	while (p < end && valid)
		p += next_unit(p, &valid);
	return valid;
}

#ifdef QRVN_UTF8_SIMD
/* Thirty-two bytes at a time by three lookups of 16 entries each, indexed by the high and low nibble of every
 * byte's predecessor and by the byte's own high nibble (the lookup method of Keiser and Lemire, "Validating
 * UTF-8 in less than one instruction per byte", 2021). Each entry holds one bit per kind of error of a pair
 * of bytes; a pair is wrong when all three lookups keep a bit. The bit for two continuation bytes in a row
 * must be set exactly where the byte two or three back starts a sequence that long. */
namespace avx2
{

constexpr uint8_t TOO_SHORT = 1 << 0;      // a lead not followed by a continuation
constexpr uint8_t TOO_LONG = 1 << 1;       // ASCII followed by a continuation
constexpr uint8_t OVERLONG_3 = 1 << 2;     // E0 80..9F
constexpr uint8_t TOO_LARGE = 1 << 3;      // F4 90..BF and F5..FF leads
constexpr uint8_t SURROGATE = 1 << 4;      // ED A0..BF
constexpr uint8_t OVERLONG_2 = 1 << 5;     // C0 and C1 leads
constexpr uint8_t TOO_LARGE_1000 = 1 << 6; // F5..FF 80..8F
constexpr uint8_t OVERLONG_4 = 1 << 6;     // F0 80..8F
constexpr uint8_t TWO_CONTS = 1 << 7;      // a continuation after a continuation
constexpr uint8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;

// The 16 entries in both halves: the lookup works on each half apart.
__attribute__((target("avx2"))) __m256i table(uint8_t e0, uint8_t e1, uint8_t e2, uint8_t e3, uint8_t e4, uint8_t e5,
                                              uint8_t e6, uint8_t e7, uint8_t e8, uint8_t e9, uint8_t e10, uint8_t e11,
                                              uint8_t e12, uint8_t e13, uint8_t e14, uint8_t e15)
{
	return _mm256_broadcastsi128_si256(_mm_setr_epi8(char(e0), char(e1), char(e2), char(e3), char(e4), char(e5),
	                                                 char(e6), char(e7), char(e8), char(e9), char(e10), char(e11),
	                                                 char(e12), char(e13), char(e14), char(e15)));
}

constexpr size_t BLOCK = sizeof(__m256i);
// The loop reads two blocks a step; a shorter text is checked as a padded pair.
constexpr size_t PAIR = 2 * BLOCK;

/* The lookup tables and masks, set up once per text so that the loop reuses them from registers. */
struct Tables {
	__m256i byte_1_high, byte_1_low, byte_2_high;
	__m256i low_nibble, third_lead, fourth_lead, high_bit, last_fit;
};

__attribute__((target("avx2"))) Tables make_tables()
{
	const uint8_t large = CARRY | TOO_LARGE | TOO_LARGE_1000;
	const uint8_t cont_80 = TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4;
	const uint8_t cont_90 = TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE;
	const uint8_t cont_a0 = TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE;
	Tables t;
	t.byte_1_high = table(TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TWO_CONTS,
	                      TWO_CONTS, TWO_CONTS, TWO_CONTS, TOO_SHORT | OVERLONG_2, TOO_SHORT,
	                      TOO_SHORT | OVERLONG_3 | SURROGATE, TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4);
	t.byte_1_low =
	    table(CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2, CARRY, CARRY, CARRY | TOO_LARGE,
	          large, large, large, large, large, large, large, large, large | SURROGATE, large, large);
	t.byte_2_high = table(TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
	                      cont_80, cont_90, cont_a0, cont_a0, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT);
	t.low_nibble = _mm256_set1_epi8(0x0F);
	// 0x80 and above only where the byte two back leads three bytes or more, or three back leads four.
	t.third_lead = _mm256_set1_epi8(char(0xE0 - 0x80));
	t.fourth_lead = _mm256_set1_epi8(char(0xF0 - 0x80));
	t.high_bit = _mm256_set1_epi8(char(0x80));
	// A lead in the last three bytes whose sequence does not fit in them.
	t.last_fit = _mm256_setr_epi8(
	    char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
	    char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
	    char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
	    char(0xFF), char(0xFF), char(0xF0 - 1), char(0xE0 - 1), char(0xC0 - 1));
	return t;
}

struct Checker {
	__m256i error;
	__m256i previous_incomplete; /* nonzero: the block before ended inside a character */
};

__attribute__((target("avx2"), always_inline)) inline __m256i high_nibbles(const Tables &t, __m256i v)
{
	return _mm256_and_si256(_mm256_srli_epi16(v, 4), t.low_nibble);
}

__attribute__((target("avx2"), always_inline)) inline __m256i load(const unsigned char *p)
{
	return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

/* The check of one block of text against the three bytes before each of its bytes (prev1 to prev3). */
__attribute__((target("avx2"), always_inline)) inline void check(const Tables &t, Checker &c, __m256i input,
                                                                 __m256i prev1, __m256i prev2, __m256i prev3)
{
	const __m256i special =
	    _mm256_and_si256(_mm256_and_si256(_mm256_shuffle_epi8(t.byte_1_high, high_nibbles(t, prev1)),
	                                      _mm256_shuffle_epi8(t.byte_1_low, _mm256_and_si256(prev1, t.low_nibble))),
	                     _mm256_shuffle_epi8(t.byte_2_high, high_nibbles(t, input)));
	const __m256i must_continue = _mm256_and_si256(
	    _mm256_or_si256(_mm256_subs_epu8(prev2, t.third_lead), _mm256_subs_epu8(prev3, t.fourth_lead)), t.high_bit);
	c.error = _mm256_or_si256(c.error, _mm256_xor_si256(must_continue, special));
	c.previous_incomplete = _mm256_subs_epu8(input, t.last_fit);
}

/* The block at p, which is not the first: its predecessors are read from memory, one byte back each, which
 * is cheaper than moving bytes across the two halves of a register. */
__attribute__((target("avx2"), always_inline)) inline void check_at(const Tables &t, Checker &c, const unsigned char *p)
{
	check(t, c, load(p), load(p - 1), load(p - 2), load(p - 3));
}

/* The first block: nothing stands before the text, which reads as ASCII. */
__attribute__((target("avx2"), always_inline)) inline void check_first(const Tables &t, Checker &c, __m256i input)
{
	const __m256i seam = _mm256_permute2x128_si256(_mm256_setzero_si256(), input, 0x21);
	check(t, c, input, _mm256_alignr_epi8(input, seam, 16 - 1), _mm256_alignr_epi8(input, seam, 16 - 2),
	      _mm256_alignr_epi8(input, seam, 16 - 3));
}

/* The n bytes at s, n at least PAIR. */
__attribute__((target("avx2"))) bool valid_pairs(const unsigned char *s, size_t n)
{
	const Tables t = make_tables();
	Checker c{_mm256_setzero_si256(), _mm256_setzero_si256()};
	check_first(t, c, load(s));
	size_t i = BLOCK;
	for (; i + PAIR <= n; i += PAIR) {
		// One test passes a pair of ASCII blocks, as most IRC text is: it only needs the block before it to
		// have ended on a whole character.
		if (_mm256_movemask_epi8(_mm256_or_si256(load(s + i), load(s + i + BLOCK))) == 0) {
			c.error = _mm256_or_si256(c.error, c.previous_incomplete);
			c.previous_incomplete = _mm256_setzero_si256();
			continue;
		}
		check_at(t, c, s + i);
		check_at(t, c, s + i + BLOCK);
	}
	if (n - i > BLOCK)
		check_at(t, c, s + i);
	// The last block read so that it ends where the text ends: a byte checked twice, each time against its own
	// predecessors, gets the same answer both times.
	if (i < n)
		check_at(t, c, s + n - BLOCK);
	c.error = _mm256_or_si256(c.error, c.previous_incomplete);
	return _mm256_testz_si256(c.error, c.error);
}

__attribute__((target("avx2"))) bool valid(const unsigned char *s, size_t n)
{
	if (n >= PAIR)
		return valid_pairs(s, n);
	// The rest of the pair NULs: ASCII, so a character cut at the end shows as one.
	unsigned char padded[PAIR] = {};
	memcpy(padded, s, n);
	return valid_pairs(padded, PAIR);
}

} // namespace avx2
#endif

} // namespace

bool qrvn::utf8_valid_scalar(const unsigned char *s, size_t n)
{
	return valid_scalar(s, n);
}

bool qrvn::utf8_valid(const unsigned char *s, size_t n)
{
#ifdef QRVN_UTF8_SIMD
	static const bool has_avx2 = __builtin_cpu_supports("avx2");
	if (has_avx2)
		return avx2::valid(s, n);
#endif
	return valid_scalar(s, n);
}

char *qrvn_utf8_make_valid(const char *str, char *outputbuf, size_t outputbuflen, int /*strict_length_check*/)
{
	if (!str)
		return nullptr;
	const unsigned char *s = reinterpret_cast<const unsigned char *>(str);
	if (qrvn::utf8_valid(s, strlen(str)))
		return const_cast<char *>(str); // nothing to repair: no copy, nothing cut
	if (outputbuflen == 0)
		return nullptr;

	const size_t room = outputbuflen - 1; // the NUL always fits
	size_t out = 0;
	bool valid = true;
	for (const unsigned char *p = s; *p;) {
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
