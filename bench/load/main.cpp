// The load generator's command line and its report: one key=value line on stdout, a summary on stderr.
#include "bench/load/load.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Turns the command line into the options of one load run, carries it out and prints the outcome.
// main passes argv to parse, which fills a load::Options, settles the defaults that depend on
// other options and refuses values that cannot make a run. run_load then fills a Result and an
// error text, which report prints whether the run succeeded or not. The exit status is 0 for a run
// with nothing lost, corrupt or reordered, 1 for any other run, and 2 with the usage text when
// parse refuses.
const char USAGE[] =
    "usage: load --port PORT [options]\n"
    "  --transport tcp|ws-binary|ws-text|ws  ws-binary/ws-text offer binary.ircv3.net/text.ircv3.net;\n"
    "                                        ws is binary frames of a line stream, for a generic proxy\n"
    "  --host IPV4 (127.0.0.1)   --protocol TOKEN (the subprotocol offered; empty offers none)\n"
    "  --origin TEXT (http://HOST; empty sends no Origin header)\n"
    "  --clients N (10)          --senders S (3)         --rate MSGS_PER_S (200, all senders together)\n"
    "  --duration SECONDS (3)    --pad BYTES (32)        --channel NAME (#bench)\n"
    "  --server-pid PID          --window W (0: open loop; else at most W unseen messages per sender)\n"
    "  --idle (connect and register only)  --hold SECONDS (1)  --drain SECONDS (15)\n"
    "  --setup-timeout SECONDS (120)       --connect-batch N (200)  --threads N (4)\n"
    "  --nick-prefix TEXT  --label TEXT  --caps \"CAP CAP...\" (asked for before registering; none)\n";

// Stores the name for the report and sets the matching transport; the two IRCv3 names also set the
// subprotocol to offer. An unknown name gives false, on which parse gives up.
bool parse_transport(const std::string &name, load::Options &opt)
{
	opt.transport_name = name;
	if (name == "tcp") {
		opt.transport = load::Transport::tcp;
		return true;
	}
	if (name == "ws-binary") {
		opt.transport = load::Transport::ws_binary;
		opt.protocol = "binary.ircv3.net";
		return true;
	}
	if (name == "ws-text") {
		opt.transport = load::Transport::ws_text;
		opt.protocol = "text.ircv3.net";
		return true;
	}
	if (name == "ws") {
		opt.transport = load::Transport::ws;
		return true;
	}
	return false;
}

// Works in two stages: the loop stores each option as it comes, then the code below it fills in
// defaults that need the final values. An option given twice keeps its last value. A port that is
// not a number reads as 0 through atoi and is refused by the range check at the end.
bool parse(int argc, char **argv, load::Options &opt)
{
	// Kept apart until the loop ends because parse_transport writes opt.protocol too. Otherwise
	// "--protocol x --transport ws-text" would lose x.
	std::string protocol;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		// The one option without a value, so it is handled before the next argument is required
		// and taken.
		if (a == "--idle") {
			opt.idle = true;
			continue;
		}
		if (i + 1 >= argc)
			return false;
		// Takes the next argument as the value whatever it looks like, and moves i past it.
		std::string v = argv[++i];
		// A known transport name makes this condition false, so control runs down the whole chain
		// to the last test, which lets "--transport" pass and refuses any option not matched by
		// then. A new option needs its branch above that test.
		if (a == "--transport" && !parse_transport(v, opt))
			return false;
		else if (a == "--host")
			opt.host = v;
		else if (a == "--port")
			opt.port = std::atoi(v.c_str());
		else if (a == "--origin") {
			opt.origin = v;
			// Tells an empty origin, which sends no header, from one not given, which gets the
			// default below.
			opt.origin_given = true;
		} else if (a == "--protocol") {
			protocol = v;
			opt.protocol_given = true;
		} else if (a == "--clients")
			opt.clients = std::atoi(v.c_str());
		else if (a == "--senders")
			opt.senders = std::atoi(v.c_str());
		else if (a == "--rate")
			opt.rate = std::atof(v.c_str());
		else if (a == "--duration")
			opt.duration = std::atof(v.c_str());
		else if (a == "--pad")
			opt.pad = static_cast<size_t>(std::atol(v.c_str()));
		else if (a == "--channel")
			opt.channel = v;
		else if (a == "--server-pid")
			opt.server_pid = static_cast<pid_t>(std::atol(v.c_str()));
		else if (a == "--caps")
			opt.caps = v;
		else if (a == "--window")
			opt.window = std::atoi(v.c_str());
		else if (a == "--hold")
			opt.hold = std::atof(v.c_str());
		else if (a == "--drain")
			opt.drain = std::atof(v.c_str());
		else if (a == "--setup-timeout")
			opt.setup_timeout = std::atof(v.c_str());
		else if (a == "--connect-batch")
			opt.connect_batch = std::atoi(v.c_str());
		else if (a == "--threads")
			opt.threads = std::atoi(v.c_str());
		else if (a == "--nick-prefix")
			opt.nick_prefix = v;
		else if (a == "--label")
			opt.label = v;
		else if (a != "--transport")
			return false;
	}
	// Replaces the subprotocol that came with the transport even when the given one is empty,
	// since empty means to offer none.
	if (opt.protocol_given)
		opt.protocol = protocol;
	// Waits for the end of the loop because --host may come after other options.
	if (!opt.origin_given)
		opt.origin = "http://" + opt.host;
	// The process number keeps the nicks of generators running side by side apart: process 123456
	// gives "l23456n". The closing letter parts those digits from the client number that follows,
	// so client 7 is "l23456n7".
	if (opt.nick_prefix.empty())
		opt.nick_prefix = std::to_string(getpid() % 100000).insert(0, 1, 'l').append(1, 'n');
	if (opt.label.empty())
		opt.label = opt.transport_name;
	// These limits hold for idle runs too, as those still connect and register their clients.
	if (opt.port <= 0 || opt.port > 65535 || opt.clients < 1 || opt.connect_batch < 1 || opt.threads < 1)
		return false;
	// An idle run sends no messages, so its senders, rate and duration are not checked.
	if (opt.idle)
		return true;
	/* Every message needs a member to receive it, and the window a member that does not send. */
	return opt.senders >= 1 && opt.senders < opt.clients && opt.rate > 0 && opt.duration > 0;
}

// Here ok is main's verdict on the whole run, not just what run_load returned. The figures are
// printed after a failed run as well, with the error text last.
void report(const load::Options &o, const load::Result &r, bool ok, const std::string &error)
{
	// The arguments must stay in the order of the format. The counts are cast so that %llu fits
	// them whatever integer type they have.
	std::printf(
	    "label=%s transport=%s threads=%d clients=%d senders=%d rate=%g duration=%g pad=%zu window=%d idle=%d "
	    "sent=%llu expected=%llu delivered=%llu lost=%llu corrupt=%llu reordered=%llu "
	    "throughput=%.1f p50_us=%.0f p99_us=%.0f max_us=%.0f server_cpu_s=%.3f server_user_s=%.3f cpu_s_per_M=%.3f "
	    "load_cpu_s=%.3f load_user_s=%.3f rss_before_kb=%ld rss_after_kb=%ld rss_per_conn_bytes=%.0f setup_s=%.2f "
	    "ok=%d\n",
	    o.label.c_str(), o.transport_name.c_str(), o.threads, o.clients, o.senders, o.rate, o.duration, o.pad,
	    o.window, o.idle ? 1 : 0, static_cast<unsigned long long>(r.sent),
	    static_cast<unsigned long long>(r.expected), static_cast<unsigned long long>(r.delivered),
	    static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.corrupt),
	    static_cast<unsigned long long>(r.reordered), r.throughput, r.p50_us, r.p99_us, r.max_us,
	    r.server_cpu_seconds, r.server_user_seconds, r.cpu_per_million, r.load_cpu_seconds, r.load_user_seconds,
	    r.rss_before_kb, r.rss_after_kb, r.rss_per_conn_bytes, r.setup_seconds, ok ? 1 : 0);
	// Pushes the line out before the summary starts, so the two keep their order when both streams
	// go to one file or pipe, where stdout would otherwise be buffered.
	std::fflush(stdout);
	std::fprintf(stderr, "%s: %d clients set up in %.2f s", o.label.c_str(), o.clients, r.setup_seconds);
	// Without a server process the memory part is left out here, while the stdout line keeps its
	// rss keys so that its set of keys does not vary.
	if (o.server_pid)
		std::fprintf(stderr, ", server RSS %ld -> %ld kB (%.0f bytes per connection)", r.rss_before_kb,
		             r.rss_after_kb, r.rss_per_conn_bytes);
	std::fprintf(stderr, "\n");
	if (!o.idle)
		std::fprintf(stderr,
		             "  %llu messages sent, %llu of %llu deliveries (%.0f/s), latency p50 %.0f us p99 %.0f us "
		             "max %.0f us, server CPU %.3f s (%.3f s per million deliveries)\n"
		             "  lost %llu, corrupt %llu, out of order %llu\n",
		             static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.delivered),
		             static_cast<unsigned long long>(r.expected), r.throughput, r.p50_us, r.p99_us, r.max_us,
		             r.server_cpu_seconds, r.cpu_per_million, static_cast<unsigned long long>(r.lost),
		             static_cast<unsigned long long>(r.corrupt), static_cast<unsigned long long>(r.reordered));
	if (!r.first_fault.empty())
		std::fprintf(stderr, "  first fault: %s\n", r.first_fault.c_str());
	if (!error.empty())
		std::fprintf(stderr, "  error: %s\n", error.c_str());
}

} // namespace

int main(int argc, char **argv)
{
	load::Options opt;
	if (!parse(argc, argv, opt)) {
		std::fputs(USAGE, stderr);
		return 2;
	}
	load::Result result;
	std::string error;
	bool ok = load::run_load(opt, result, error);
	// A run that completes can still fail: one lost message gives ok=0 in the report and exit
	// status 1.
	bool clean = ok && result.lost == 0 && result.corrupt == 0 && result.reordered == 0;
	report(opt, result, clean, error);
	return clean ? 0 : 1;
}
