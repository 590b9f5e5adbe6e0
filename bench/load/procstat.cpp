// What the load generator reads about the server process from /proc: CPU time and resident memory.
#include "bench/load/load.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace load
{

double proc_cpu_seconds(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string stat;
	if (!std::getline(in, stat))
		return -1;
	/* The command name may hold spaces and parentheses; the fields that follow start after the last ')'. */
	size_t close = stat.rfind(')');
	if (close == std::string::npos)
		return -1;
	std::istringstream fields(stat.substr(close + 2));
	std::string field;
	unsigned long long utime = 0;
	unsigned long long stime = 0;
	/* After the name come state (field 3) ... utime (field 14) and stime (field 15). */
	for (int i = 3; i <= 15 && fields >> field; i++) {
		if (i == 14)
			utime = std::stoull(field);
		if (i == 15)
			stime = std::stoull(field);
	}
	return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long proc_rss_kb(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(in, line))
		if (line.rfind("VmRSS:", 0) == 0)
			return std::stol(line.substr(6));
	return -1;
}

} // namespace load
