// What the load generator reads from /proc about the server process (CPU time, resident memory) and about itself.
#include "bench/load/load.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace load
{

CpuTimes proc_cpu_times(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string stat;
	if (!std::getline(in, stat))
		return {-1, -1};
	/* The command name may hold spaces and parentheses; the fields that follow start after the last ')'. */
	size_t close = stat.rfind(')');
	if (close == std::string::npos)
		return {-1, -1};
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
	double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
	return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

CpuTimes self_cpu_times()
{
	struct rusage ru {
	};
	getrusage(RUSAGE_SELF, &ru);
	auto seconds = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
	return {seconds(ru.ru_utime), seconds(ru.ru_stime)};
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
