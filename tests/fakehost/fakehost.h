// The recording fake host: every host call the module makes is recorded for tests to assert on.
#ifndef TESTS_FAKEHOST_H
#define TESTS_FAKEHOST_H

#include "host/quorvane.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fakehost
{

struct HookCall {
	Module *module;
	int type;
	int priority;
	HookIntFunc func;
	bool other_functions_null;
};

struct Kill {
	Client *client;
	std::string reason;
	bool answered = false; /* by end_after_answer: nothing follows what was queued */
};

struct Input {
	Client *client;
	std::string bytes;
	int killsafely;
};

struct Command {
	Client *client;
	MessageTag *mtags;
	std::string cmd;
	int parc;
	std::vector<const char *> parv; /* the first two entries of the vector passed */
};

struct LogItem {
	std::string name;
	std::string value; /* integers as decimal text */
	bool is_integer;
};

struct LogEvent {
	int level;
	std::string subsystem;
	std::string event;
	Client *client;
	std::string format;
	std::string message; /* with every $name filled in */
	std::vector<LogItem> items;
};

enum class ConfigKind { Error, Empty, Warn };
struct ConfigMessage {
	ConfigKind kind;
	std::string text; /* as printed */
};

struct CommandAdded {
	Module *module;
	std::string cmd;
	CommandFunc func;
	int maxpara;
	int flags;
};

struct IpChange {
	Client *client;
	std::string old_ip;
};

/* What the host was asked, and how it is to answer. Reset by reset(). */
struct Recorder {
	std::vector<std::string> calls; /* names of the stateful calls, in order */
	std::vector<HookCall> hooks;
	std::vector<ModDataRegistration> slots_added; /* as passed */
	std::vector<std::tuple<Module *, int, int>> module_options;
	std::vector<Kill> kills;
	std::vector<Input> inputs;
	std::vector<Command> commands;
	std::vector<std::pair<Client *, long>> fake_lag;
	std::vector<LogEvent> logs;
	std::vector<ConfigMessage> config_messages;
	std::vector<IpChange> ip_changes; /* received by the handler that add_ip_change_recorder registers */
	std::vector<Client *> dns_cancelled;
	std::vector<Client *> dns_started;
	std::vector<struct hostent *> hostents_freed;
	std::vector<std::string> modules_asked;
	std::vector<CommandAdded> commands_added;

	/* Scripts. */
	int process_packet_result = 1;
	bool record_inputs = true; /* false: process_packet only returns its result (benchmarks) */
	std::function<void(Client *, const std::string &)> on_process_packet;
	/* Run inside send_queued and quorvanedns_doclient, as a failed write or an answer at hand may end a client. */
	std::function<void(Client *)> on_send_queued;
	std::function<void(Client *)> on_dns_start;
	std::vector<std::string> loaded_modules;
	struct hostent *dns_answer = nullptr;           /* returned by quorvanedns_doclient */
	struct hostent *dns_fill_during_call = nullptr; /* stored in host_lookup during quorvanedns_doclient */
	bool command_add_fails = false;                 /* CommandAdd returns null, as for a name already taken */
};

Recorder &recorder();
/* Clears the recorder, the hook lists, the data slots and the host settings. */
void reset();
/* Empties what the recorder has recorded and the recorded send queues, keeping hooks, data slots, host
 * settings and scripts; lets a benchmark run long without the records growing. */
void clear_records();

/* The bytes dbuf_put appended to a client's send queue. */
std::string queued(Client *client);

/* Registers a handler of the IP-change hook that records into recorder().ip_changes. */
void add_ip_change_recorder();

/* The registered handler of a hook type, or null. */
HookIntFunc hook_handler(int type);

struct ClientDeleter {
	void operator()(Client *client) const;
};
using ClientPtr = std::unique_ptr<Client, ClientDeleter>;

/* A local client connected from ip to a listener of the given websocket_type, in a class with a send queue
 * limit (0: no class). Freeing it releases its data slot entries through their callbacks, as the host does. */
ClientPtr make_client(int websocket_type, const char *ip = "192.0.2.1", unsigned int sendq_limit = 0);

/* A client of another server: no local part. */
ClientPtr make_remote_client();

} // namespace fakehost

#endif
