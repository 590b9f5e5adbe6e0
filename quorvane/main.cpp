// The command line, the signals and the server's start and orderly shutdown.
#include "quorvane/server.h"

#include "build_stamp.h"
#include "quorvane/util/passwd.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace
{

int signal_fd = -1;

void usage(FILE *to)
{
	fprintf(to,
	        "usage: quorvane [-c FILE [-t]] [-m MODULE_DIR] | --mkpasswd\n"
	        "  -c, --config FILE      run with this configuration (without it: a built-in one)\n"
	        "  -t, --test             test the configuration and exit: 0 when good, 1 when not\n"
	        "  -m, --module-dir DIR   load modules from DIR (default %s)\n"
	        "  -v, --version          show the server's and its modules' versions and exit\n"
	        "  --mkpasswd             print the hash of a password for oper::password, listen::password and\n"
	        "                         class::password (asked for on a terminal, else the first line of stdin)\n"
	        "  -h, --help             show this and exit\n"
	        "Signals: SIGHUP rereads the configuration (applied only when good) and reopens the log file;\n"
	        "SIGTERM and SIGINT stop the server.\n"
	        "Every directive, command and signal: %s/configuration.md\n",
	        qrvn::g.module_dir.c_str(), qrvn::doc_dir_beside(qrvn::own_binary()).c_str());
}

void version()
{
	printf("quorvane %s (%s, module interface %s)\n", QUORVANE_VERSION, QUORVANE_BUILD_VERSION,
	       QUORVANE_MODULE_INTERFACE);
	printf("modules in %s:\n", qrvn::g.module_dir.c_str());
	for (const std::string &line : qrvn::module_versions(qrvn::g.module_dir))
		printf("  %s\n", line.c_str());
}

/* The password typed on the terminal of standard input, not shown while typed; false when the terminal cannot
 * stop showing it. */
bool read_hidden(std::string &password)
{
	struct termios was;
	if (tcgetattr(STDIN_FILENO, &was) != 0)
		return false;
	struct termios hidden = was;
	hidden.c_lflag &= ~tcflag_t(ECHO);
	hidden.c_lflag |= ECHONL;
	// Echo goes off before the prompt shows: TCSAFLUSH drops what was typed before it, so a password typed
	// (or pasted) as soon as the prompt appears must arrive after the change.
	if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) != 0)
		return false;
	fprintf(stderr, "Password: ");
	fflush(stderr);
	std::getline(std::cin, password);
	tcsetattr(STDIN_FILENO, TCSAFLUSH, &was);
	return true;
}

/* The password hashed for an oper block: typed at a prompt on a terminal, else the first line of standard input,
 * without its line end. */
int make_password()
{
	std::string password;
	if (isatty(STDIN_FILENO)) {
		if (!read_hidden(password)) {
			fprintf(stderr, "quorvane: the terminal cannot hide the password: %s\n", strerror(errno));
			return 1;
		}
	} else {
		std::getline(std::cin, password);
	}
	if (!password.empty() && password.back() == '\r')
		password.pop_back();
	if (password.empty()) {
		fprintf(stderr, "quorvane: no password on standard input\n");
		return 1;
	}
	std::string hash = qrvn::passwd_hash(password);
	if (hash.empty()) {
		fprintf(stderr, "quorvane: no random bytes for the salt\n");
		return 1;
	}
	printf("%s\n", hash.c_str());
	return 0;
}

void on_signal(void *, uint32_t)
{
	struct signalfd_siginfo si;
	while (read(signal_fd, &si, sizeof si) == ssize_t(sizeof si)) {
		if (si.ssi_signo == SIGHUP) {
			/* A rehash while the server waits for its last clients would open the listeners again. */
			if (!qrvn::g.shutting_down) {
				qrvn::log_reopen();
				qrvn::server_rehash("SIGHUP");
			}
			continue;
		}
		qrvn::log_line(ULOG_INFO, "main", "SHUTDOWN",
		               std::string("shutting down on ") + strsignal(int(si.ssi_signo)));
		qrvn::g.shutting_down = true;
		qrvn::loop_stop();
	}
}

/* Every client costs a descriptor; the soft limit is often far below what the administrator allows. The result
 * is the limit now in force, for the log once it is configured. */
std::string raise_descriptor_limit()
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
		return "unknown";
	if (rl.rlim_cur < rl.rlim_max) {
		rlim_t soft = rl.rlim_cur;
		rl.rlim_cur = rl.rlim_max;
		if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
			rl.rlim_cur = soft;
	}
	return rl.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(rl.rlim_cur);
}

bool watch_signals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGHUP);
	sigprocmask(SIG_BLOCK, &set, nullptr);
	signal(SIGPIPE, SIG_IGN);
	signal_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
	return signal_fd >= 0 && qrvn::loop_add(signal_fd, EPOLLIN, on_signal, nullptr);
}

void tick_each_second()
{
	static time_t last_tick = 0;
	time_t now = qrvn::now_s();
	if (now == last_tick)
		return;
	last_tick = now;
	qrvn::clients_tick();
	qrvn::dns_tick();
}

/* The work of a pass after its events: the waiting lines of lagged clients, the tick, the output to the upstreams
 * of relayed clients, the exits of the clients that died (as many as the pass has room for), the lines that wait
 * in clients' backlogs (as many as the pass has room for, and a share at least), and then the output of the whole
 * pass in one go. */
void add_pass_steps()
{
	using namespace qrvn;
	loop_before_sleep(client_run_lagged);
	loop_before_sleep(tick_each_second);
	loop_before_sleep(gateways_flush);
	loop_before_sleep(clients_reap);
	loop_before_sleep(fanout_step);
	loop_before_sleep(flush_pending);
}

void shutdown_server()
{
	using namespace qrvn;
	g.shutting_down = true;
	/* No one new while the clients read their last lines. */
	for (auto &l : g.listeners)
		listener_close(l.get());
	clients_shutdown("Server shutting down");
	worker_stop();
	modules_unload_all();
	for (auto &l : g.listeners) {
		listener_close(l.get());
		SSL_CTX_free(l->tls);
		free(l->l.websocket_forward);
	}
	g.listeners.clear();
	g.gateways.clear();
	g.classes.clear();
	for (auto &kv : g.channels)
		delete kv.second;
	g.channels.clear();
	dns_close();
	commands_clear();
	hooks_clear();
	if (signal_fd >= 0) {
		loop_remove(signal_fd);
		close(signal_fd);
	}
	loop_close();
}

} // namespace

int main(int argc, char **argv)
{
	bool test_only = false;
	qrvn::g.module_dir = qrvn::module_dir_beside(qrvn::own_binary());
	/* A long option's value, outside the range of the short ones. */
	constexpr int OPT_MKPASSWD = 256;
	static const struct option long_options[] = {
	    {"config", required_argument, nullptr, 'c'},
	    {"test", no_argument, nullptr, 't'},
	    {"module-dir", required_argument, nullptr, 'm'},
	    {"version", no_argument, nullptr, 'v'},
	    {"help", no_argument, nullptr, 'h'},
	    {"mkpasswd", no_argument, nullptr, OPT_MKPASSWD},
	    {nullptr, 0, nullptr, 0},
	};
	bool show_version = false;
	bool mkpasswd = false;
	int opt;
	while ((opt = getopt_long(argc, argv, "c:tm:vh", long_options, nullptr)) != -1) {
		switch (opt) {
		case OPT_MKPASSWD:
			mkpasswd = true;
			break;
		case 'c':
			qrvn::config_path = optarg;
			break;
		case 't':
			test_only = true;
			break;
		case 'm':
			qrvn::g.module_dir = optarg;
			break;
		case 'v':
			show_version = true;
			break;
		case 'h':
			usage(stdout);
			return 0;
		default:
			usage(stderr);
			return 2;
		}
	}
	if (optind < argc) {
		fprintf(stderr, "quorvane: unexpected argument '%s'%s\n", argv[optind],
		        qrvn::config_path.empty() ? " (a configuration file is given with -c FILE)" : "");
		usage(stderr);
		return 2;
	}
	if (show_version) {
		version();
		return 0;
	}
	if (mkpasswd)
		return make_password();
	qrvn::g.started = time(nullptr);
	qrvn::irc_register_commands();
	if (test_only) {
		std::string why;
		int r = qrvn::server_start(qrvn::config_path, true, why);
		qrvn::commands_clear();
		qrvn::hooks_clear();
		return r;
	}
	qrvn::config_messages_to_log(+[](bool error, const std::string &text) {
		qrvn::log_line(error ? ULOG_ERROR : ULOG_WARNING, "config", error ? "CONFIG_ERROR" : "CONFIG_WARNING",
		               text);
	});
	const std::string descriptor_limit = raise_descriptor_limit();
	if (!qrvn::loop_init() || !watch_signals()) {
		qrvn::log_line(ULOG_FATAL, "main", "START_FAILED",
		               std::string("not started: cannot set up the event loop and signals: ") +
		                   strerror(errno));
		return 1;
	}
	add_pass_steps();
	qrvn::dns_init();
	qrvn::gateway_init();
	qrvn::limits_init();
	HookAddMain(nullptr, HOOKTYPE_IP_CHANGE, 0, hook_function(+[](Client *client, const char *oldip) {
		            do_quorvane_log(ULOG_INFO, "connect", "IP_CHANGE", client,
		                            "IP changed from $oldip to $newip", log_data_string("oldip", oldip),
		                            log_data_string("newip", client->ip), nullptr);
		            return 0;
	            }),
	            nullptr, nullptr, nullptr);
	std::string why;
	if (qrvn::server_start(qrvn::config_path, false, why) != 0) {
		shutdown_server();
		qrvn::log_line(ULOG_FATAL, "main", "START_FAILED", "not started: " + why);
		return 1;
	}
	qrvn::log_line(ULOG_INFO, "main", "DESCRIPTOR_LIMIT", "open descriptor limit " + descriptor_limit);
	qrvn::log_line(ULOG_INFO, "main", "STARTED", std::string("Quorvane ") + QUORVANE_VERSION + " running");
	qrvn::loop_run();
	shutdown_server();
	qrvn::log_line(ULOG_INFO, "main", "STOPPED", "bye");
	return 0;
}
