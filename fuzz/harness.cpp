// Shared set-up of the module's fuzz targets.
#include "fuzz/harness.h"

#include <sanitizer/allocator_interface.h>
#include <stdio.h>
#include <stdlib.h>

namespace fuzz
{

void load_module()
{
	fakehost::reset();
	allow_text_protocol = 1;
	ModuleInfo modinfo{sizeof(ModuleInfo), 1, reinterpret_cast<Module *>(0x1)};
	Mod_Test(&modinfo);
	Mod_Init(&modinfo);
	Mod_Load(&modinfo);
	fakehost::recorder().calls.clear();
}

void require(bool ok, const char *what)
{
	if (ok)
		return;
	fprintf(stderr, "fuzz check failed: %s\n", what);
	abort();
}

std::string printable(const std::string &bytes)
{
	std::string out;
	for (unsigned char c : bytes) {
		if (c >= 0x20 && c < 0x7f && c != '\\') {
			out += static_cast<char>(c);
			continue;
		}
		char hex[8];
		snprintf(hex, sizeof hex, "\\x%02x", c);
		out += hex;
	}
	return out;
}

size_t block_size(const void *block)
{
	if (!__sanitizer_get_ownership(block))
		return 0;
	return __sanitizer_get_allocated_size(block);
}

} // namespace fuzz
