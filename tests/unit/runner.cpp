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

std::string unhex(const std::string &hex)
{
	std::string out;
	std::string digits;
	for (char c : hex) {
		if (c == ' ')
			continue;
		digits += c;
		if (digits.size() == 2) {
			out += static_cast<char>(std::stoi(digits, nullptr, 16));
			digits.clear();
		}
	}
	return out;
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

std::vector<Chunks> chunkings(const std::string &stream, size_t from)
{
	std::vector<Chunks> all{{stream}};
	for (size_t cut = from; cut < stream.size(); cut++)
		all.push_back({stream.substr(0, cut), stream.substr(cut)});
	Chunks bytewise;
	if (from > 0)
		bytewise.push_back(stream.substr(0, from));
	for (size_t i = from; i < stream.size(); i++)
		bytewise.push_back(stream.substr(i, 1));
	all.push_back(bytewise);
	return all;
}
