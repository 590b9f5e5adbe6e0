// Writes quorvane.conf(5) from docs/configuration.md and the server's directive table.
#include "packaging/manpage.h"

#include <fstream>
#include <iostream>
#include <sstream>

// Converts the whole page in memory and opens the output only once that has succeeded, so a failed
// conversion leaves an existing file untouched.
int main(int argc, char **argv)
{
	if (argc != 4) {
		std::cerr << "usage: make_conf_manpage CONFIGURATION_MD VERSION OUTPUT\n";
		return 2;
	}
	std::ifstream in(argv[1]);
	if (!in) {
		std::cerr << argv[1] << ": cannot be read\n";
		return 1;
	}
	std::stringstream page;
	page << in.rdbuf();
	qrvn::ManPageHead head{"quorvane.conf", 5, std::string("quorvane ") + argv[2],
	                       "the configuration file of the Quorvane IRC server"};
	std::string error;
	std::string roff = qrvn::manpage_from_markdown(head, page.str(), qrvn::config_reference(), error);
	// Empty means failure: a directive lacks its row, and error names it.
	if (roff.empty()) {
		std::cerr << argv[1] << ": " << error << "\n";
		return 1;
	}
	std::ofstream out(argv[3]);
	out << roff;
	// A failed open also ends here, as it leaves the stream failed.
	return out ? 0 : 1;
}
