// Set-up helpers of the module tests.
#include "tests/unit/runner.h"

#include <stdio.h>

void load_module()
{
	fakehost::reset();
	allow_text_protocol = 1;
	nickchars_error_shown = 0;
	channelchars_warning_shown = 0;
	ModuleInfo modinfo{sizeof(ModuleInfo), 1, reinterpret_cast<Module *>(0x1)};
	Mod_Test(&modinfo);
	Mod_Init(&modinfo);
	Mod_Load(&modinfo);
	fakehost::recorder().calls.clear();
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
