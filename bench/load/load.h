// The load generator's run: its options, its results, and the client engine that produces them.
#ifndef BENCH_LOAD_LOAD_H
#define BENCH_LOAD_LOAD_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace load
{

enum class Transport {
	tcp,       /* plain IRC lines */
	ws_binary, /* WebSocket, subprotocol binary.ircv3.net, one frame per line */
	ws_text,   /* WebSocket, subprotocol text.ircv3.net, one frame per line */
	ws,        /* WebSocket to a generic proxy: binary frames carrying a byte stream of IRC lines */
};

struct Options {
	Transport transport = Transport::tcp;
	std::string transport_name = "tcp";
	std::string host = "127.0.0.1";
	int port = 0;
	std::string protocol; /* the subprotocol offered; set from the transport unless given */
	bool protocol_given = false;
	std::string origin; /* the Origin header, as a browser sends it (some servers refuse a handshake without
	                       one); set from the host unless given, empty sends none */
	bool origin_given = false;
	int clients = 10;
	int senders = 3;
	double rate = 200;   /* messages per second, all senders together */
	double duration = 3; /* seconds of sending */
	size_t pad = 32;     /* letters of padding in each message */
	std::string channel = "#bench";
	std::string nick_prefix;
	std::string
	    caps; /* capabilities asked for with CAP REQ before registering, as a browser client does; "": none */
	pid_t server_pid = 0;
	int window = 0;    /* when nonzero: at most this many messages of a sender unseen, counted over every member */
	bool idle = false; /* connect and register only, to measure memory per connection */
	double hold = 1;   /* idle: seconds to hold the connections before the memory is read */
	double drain = 15; /* seconds to wait for the last deliveries after sending stopped */
	double setup_timeout = 120;
	int connect_batch = 200; /* connections set up at once: stays inside the listen backlog */
	int threads = 4;         /* so that the clients' side is not what limits a saturated server */
	std::string label;
};

struct Result {
	int clients = 0;
	uint64_t sent = 0;
	uint64_t expected = 0;
	uint64_t delivered = 0;
	uint64_t lost = 0;
	uint64_t corrupt = 0;
	uint64_t reordered = 0;
	double send_seconds = 0;
	double delivery_seconds = 0; /* from the first send to the last delivery */
	double throughput = 0;       /* deliveries per second */
	double p50_us = 0;
	double p99_us = 0;
	double max_us = 0;
	double server_cpu_seconds = 0;
	double server_user_seconds = 0; /* the part of server_cpu_seconds spent in user space */
	double cpu_per_million = 0;
	double load_cpu_seconds = 0;  /* the generator's own CPU over the same time, for the whole cost of a delivery */
	double load_user_seconds = 0; /* the part of load_cpu_seconds spent in user space */
	long rss_before_kb = 0;
	long rss_after_kb = 0;
	double rss_per_conn_bytes = 0;
	double setup_seconds = 0;
	std::string first_fault; /* the first loss, corruption or reordering seen, for the summary */
};

/* Runs the load. False on a failure to set up or a connection ended by the server, with `error` set;
 * losses and corruption are counted in the result instead. */
bool run_load(const Options &opt, Result &result, std::string &error);

/* CPU seconds of a process, user and system apart. */
struct CpuTimes {
	double user = 0;
	double system = 0;
};
/* The CPU seconds of PID from /proc/PID/stat; both -1 when unreadable. */
CpuTimes proc_cpu_times(pid_t pid);
/* The CPU seconds of this process, all threads together. */
CpuTimes self_cpu_times();
/* The server's resident memory in kB (VmRSS of /proc/PID/status); -1 when unreadable. */
long proc_rss_kb(pid_t pid);

} // namespace load

#endif
