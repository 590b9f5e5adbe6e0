// Shared set-up of the module's fuzz targets.
#include "fuzz/harness.h"

#include <sanitizer/allocator_interface.h>
#include <stdio.h>
#include <stdlib.h>

namespace fuzz
{

void require(bool ok, const char *what)
{
	if (ok)
		return;
	fprintf(stderr, "fuzz check failed: %s\n", what);
	abort();
}

size_t block_size(const void *block)
{
	if (!__sanitizer_get_ownership(block))
		return 0;
	return __sanitizer_get_allocated_size(block);
}

} // namespace fuzz
