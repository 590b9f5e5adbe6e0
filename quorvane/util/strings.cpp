// String and memory utilities of the host: bounded copies, tokens, allocation.
#include "host/quorvane.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Hands out zeroed memory or aborts, so callers need no null check, and copies, joins and splits
// NUL-terminated text within given bounds.
void *safe_alloc(size_t size)
{
	// calloc may return null for zero bytes, which would look like exhaustion.
	void *p = calloc(1, size ? size : 1);
	if (!p) {
		fprintf(stderr, "[quorvane] out of memory allocating %zu bytes\n", size);
		abort();
	}
	return p;
}

char *our_strdup(const char *s)
{
	size_t n = strlen(s) + 1;
	char *copy = static_cast<char *>(safe_alloc(n));
	memcpy(copy, s, n);
	return copy;
}

size_t strlcpy(char *dst, const char *src, size_t size)
{
	size_t n = strlen(src);
	if (size == 0)
		return n;
	// With size 4, "hello" is stored as "hel" and 5 is returned; a result of size or more means
	// truncation.
	size_t copy = n < size - 1 ? n : size - 1;
	memcpy(dst, src, copy);
	dst[copy] = '\0';
	return n;
}

size_t strlcat(char *dst, const char *src, size_t size)
{
	size_t used = strnlen(dst, size);
	if (used == size)
		return size + strlen(src);
	return used + strlcpy(dst + used, src, size - used);
}

char *strtoken(char **save, char *str, const char *fs)
{
	char *pos = str ? str : *save;
	while (pos && *pos && strchr(fs, *pos))
		pos++;
	if (!pos || !*pos) {
		*save = nullptr;
		return nullptr;
	}
	char *token = pos;
	while (*pos && !strchr(fs, *pos))
		pos++;
	// The NUL overwrites the separator in the caller's text; after the last token the saved null
	// ends the next call.
	if (*pos)
		*pos++ = '\0';
	else
		pos = nullptr;
	*save = pos;
	return token;
}

void skip_whitespace(char **p)
{
	while (**p == ' ' || **p == '\t')
		(*p)++;
}
