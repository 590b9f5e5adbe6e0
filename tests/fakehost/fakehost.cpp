// The recording fake host: the host interface for unit tests, recording every call.
#include "tests/fakehost/fakehost.h"

#include "quorvane/util/config_text.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>

// Plays the host for unit tests. The extern "C" functions append their arguments to one global
// recorder and answer from the scripts a test has set in it. Registered hooks and data slots live
// in deques, and send queues in a map keyed by the address of the client's DBuf, so nothing is
// written to a socket. A test calls reset, lets the module register, makes clients, drives the
// module and then reads the recorder. Clients should be freed before the next reset, because their
// deleter walks the registered slots to release slot data. The state is shared without a lock.
struct LogData {
	fakehost::LogItem item;
};

extern "C" {
Hook *Hooks[MAXHOOKTYPES];
Configuration iConf;
Configuration tempiConf;
int non_utf8_nick_chars_in_use;
long UMODE_SECURE = 0x4000;
}

namespace fakehost
{
namespace
{

Recorder the_recorder;
std::deque<ModDataRegistration> slots; /* stable addresses: handles point into it */
// A deque, because Hooks and the next pointers refer into it and emplace_back must not move the
// records already there.
std::deque<Hook> hook_records;
std::map<const DBuf *, std::string> queues;

// One allocation holds a client and what it points to. client.host points back at the Connection,
// which is how the deleter gets from a Client to the block it must delete.
struct Connection {
	Client client{};
	LocalClient local{};
	Listener listener{};
	ConnectionClass cls{};
};

// Replaces each $name by the value of the item so named. With a=1, "$a.b" gives "1.b"; an unknown
// name, or a lone '$', stays in the text as written.
std::string fill_placeholders(const std::string &msg, const std::vector<LogItem> &items)
{
	std::string out;
	for (size_t i = 0; i < msg.size();) {
		if (msg[i] != '$') {
			out += msg[i++];
			continue;
		}
		size_t j = i + 1;
		// The cast matters: isalnum is undefined for a negative char other than EOF.
		while (j < msg.size() && (isalnum(static_cast<unsigned char>(msg[j])) || msg[j] == '_'))
			j++;
		std::string name = msg.substr(i + 1, j - i - 1);
		const LogItem *found = nullptr;
		// The search runs to the end, so of two items with one name the last wins.
		for (const auto &item : items)
			if (item.name == name)
				found = &item;
		out += found ? found->value : msg.substr(i, j - i);
		i = j;
	}
	return out;
}

// Both strings are copied into the record or held by pointer: old_ip is copied, so it must not be
// null, while the client is kept as a pointer.
int record_ip_change(Client *client, const char *old_ip)
{
	the_recorder.ip_changes.push_back({client, old_ip});
	return 0;
}

} // namespace

Recorder &recorder()
{
	return the_recorder;
}

// Assigning a fresh Recorder drops the scripts along with the records, so a test sets its scripts
// after this call.
void reset()
{
	the_recorder = Recorder{};
	slots.clear();
	hook_records.clear();
	queues.clear();
	// The lists must be emptied too, as their heads pointed into the hook records just destroyed.
	for (auto &list : Hooks)
		list = nullptr;
	iConf = Configuration{};
	tempiConf = Configuration{};
	non_utf8_nick_chars_in_use = 0;
}

// Clears the vectors in place, where reset replaces the whole recorder; their capacity stays for
// the next round.
void clear_records()
{
	Recorder &r = the_recorder;
	r.calls.clear();
	r.hooks.clear();
	r.slots_added.clear();
	r.module_options.clear();
	r.kills.clear();
	r.inputs.clear();
	r.commands.clear();
	r.fake_lag.clear();
	r.logs.clear();
	r.config_messages.clear();
	r.ip_changes.clear();
	r.dns_cancelled.clear();
	r.dns_started.clear();
	r.hostents_freed.clear();
	r.modules_asked.clear();
	for (auto &queue : queues)
		queue.second.clear();
}

// Looks up with find, so that asking adds no entry. The client needs a local part.
std::string queued(Client *client)
{
	auto it = queues.find(&client->local->send_queue);
	return it == queues.end() ? std::string() : it->second;
}

void add_ip_change_recorder()
{
	HookAddMain(nullptr, HOOKTYPE_IP_CHANGE, 0, hook_function(record_ip_change), nullptr, nullptr, nullptr);
}

// Gives the head of the list only: with several handlers, the one with the lowest priority number.
HookIntFunc hook_handler(int type)
{
	return Hooks[type] ? Hooks[type]->intfunc : nullptr;
}

// The slot callbacks run first, while the client and its local part are still whole.
void ClientDeleter::operator()(Client *client) const
{
	for (const auto &slot : slots)
		if (slot.free && client->data_slots[slot.slot])
			slot.free(&client->data_slots[slot.slot]);
	free(client->ip);
	if (client->local) {
		free(static_cast<Connection *>(client->host)->listener.websocket_forward);
		// A later client may get the same address and would otherwise start with this one's bytes.
		queues.erase(&client->local->send_queue);
	}
	delete static_cast<Connection *>(client->host);
}

ClientPtr make_client(int websocket_type, const char *ip, unsigned int sendq_limit)
{
	auto *c = new Connection;
	c->client.host = c;
	c->client.local = &c->local;
	c->client.ip = our_strdup(ip);
	c->local.listener = &c->listener;
	c->listener.websocket_type = websocket_type;
	strlcpy(c->local.address_text, ip, sizeof c->local.address_text);
	strlcpy(c->local.peer_address, ip, sizeof c->local.peer_address);
	// With a limit of 0 the class pointer stays null.
	if (sendq_limit) {
		c->cls.send_queue_limit = sendq_limit;
		c->local.connection_class = &c->cls;
	}
	return ClientPtr(&c->client);
}

ClientPtr make_remote_client()
{
	auto *c = new Connection;
	c->client.host = c;
	c->client.ip = our_strdup("198.51.100.1");
	return ClientPtr(&c->client);
}

} // namespace fakehost

using fakehost::the_recorder;

extern "C" {

// Keeps each list sorted by ascending priority. The walk passes equal priorities, so those run in
// order of registration: adding 0 to a list of 0, 10 puts it second.
Hook *HookAddMain(Module *module, int hooktype, int priority, HookIntFunc intfunc, void (*voidfunc)(void),
                  char *(*stringfunc)(void), const char *(*conststringfunc)(void))
{
	the_recorder.calls.push_back("HookAddMain");
	the_recorder.hooks.push_back(
	    {module, hooktype, priority, intfunc, !voidfunc && !stringfunc && !conststringfunc});
	Hook &hook = fakehost::hook_records.emplace_back();
	hook.type = hooktype;
	hook.priority = priority;
	hook.intfunc = intfunc;
	hook.owner = module;
	Hook **pos = &Hooks[hooktype];
	while (*pos && (*pos)->priority <= priority)
		pos = &(*pos)->next;
	hook.next = *pos;
	*pos = &hook;
	return &hook;
}

// Records the request as passed, before owner and slot number are filled in on the stored copy.
// Numbers count from 0 in order of registration.
ModDataRegistration *ModDataAdd(Module *module, ModDataRegistration req)
{
	the_recorder.calls.push_back("ModDataAdd");
	the_recorder.slots_added.push_back(req);
	ModDataRegistration &slot = fakehost::slots.emplace_back(req);
	slot.owner = module;
	slot.slot = static_cast<int>(fakehost::slots.size()) - 1;
	return &slot;
}

void ModuleSetOptions(Module *module, int option, int value)
{
	the_recorder.calls.push_back("ModuleSetOptions");
	the_recorder.module_options.emplace_back(module, option, value);
}

int is_module_loaded(const char *name)
{
	the_recorder.calls.push_back("is_module_loaded");
	the_recorder.modules_asked.push_back(name);
	for (const auto &loaded : the_recorder.loaded_modules)
		if (loaded == name)
			return 1;
	return 0;
}

// Reads parv[0] and parv[1] whatever parc says, so the vector needs two entries. Only the pointers
// are kept, and a test may read them only while the strings live.
int do_cmd(Client *client, MessageTag *mtags, const char *cmd, int parc, const char *parv[])
{
	the_recorder.calls.push_back("do_cmd");
	the_recorder.commands.push_back({client, mtags, cmd, parc, {parv[0], parv[1]}});
	return 0;
}

// The attempt is recorded even when command_add_fails makes it return null.
void *CommandAdd(Module *module, const char *cmd, CommandFunc func, int maxpara, int flags)
{
	/* Any non-null pointer serves as the handle: no test looks into it. */
	static int handle;
	the_recorder.calls.push_back("CommandAdd");
	the_recorder.commands_added.push_back({module, cmd, func, maxpara, flags});
	return the_recorder.command_add_fails ? nullptr : &handle;
}

// Only marks the client dead; the test still owns it and frees it.
int dead_socket(Client *client, const char *reason)
{
	the_recorder.calls.push_back("dead_socket");
	the_recorder.kills.push_back({client, reason});
	client->flags |= CLIENT_FLAG_DEAD;
	return -1;
}

int end_after_answer(Client *client, const char *reason)
{
	the_recorder.calls.push_back("end_after_answer");
	the_recorder.kills.push_back({client, reason, true});
	client->flags |= CLIENT_FLAG_DEAD;
	return -1;
}

// The bytes go to the map, and the DBuf itself only has its length raised.
void dbuf_put(DBuf *queue, const char *data, size_t length)
{
	the_recorder.calls.push_back("dbuf_put");
	fakehost::queues[queue].append(data, length);
	queue->length += static_cast<unsigned int>(length);
}

// The script may mark the client dead but must not free it, since its flags are read afterwards.
int send_queued(Client *client)
{
	the_recorder.calls.push_back("send_queued");
	if (!the_recorder.on_send_queued)
		return 0;
	the_recorder.on_send_queued(client);
	return (client->flags & CLIENT_FLAG_DEAD) ? -1 : 0;
}

// With record_inputs off, the on_process_packet script is skipped as well as the recording.
int process_packet(Client *client, char *readbuf, int length, int killsafely)
{
	if (!the_recorder.record_inputs)
		return the_recorder.process_packet_result;
	the_recorder.calls.push_back("process_packet");
	// Copied by length, so NUL bytes survive and the script sees bytes that no longer depend on
	// readbuf.
	std::string bytes(readbuf, static_cast<size_t>(length));
	the_recorder.inputs.push_back({client, bytes, killsafely});
	if (the_recorder.on_process_packet)
		the_recorder.on_process_packet(client, bytes);
	return the_recorder.process_packet_result;
}

void add_fake_lag(Client *client, long msec)
{
	the_recorder.calls.push_back("add_fake_lag");
	the_recorder.fake_lag.emplace_back(client, msec);
}

void quorvanedns_delreq_bycptr(Client *client)
{
	the_recorder.calls.push_back("quorvanedns_delreq_bycptr");
	the_recorder.dns_cancelled.push_back(client);
}

// host_lookup is filled before on_dns_start runs, and dns_answer is read after it, so the script
// sees the first and may still change the second.
struct hostent *quorvanedns_doclient(Client *client)
{
	the_recorder.calls.push_back("quorvanedns_doclient");
	the_recorder.dns_started.push_back(client);
	if (the_recorder.dns_fill_during_call)
		client->local->host_lookup = the_recorder.dns_fill_during_call;
	if (the_recorder.on_dns_start)
		the_recorder.on_dns_start(client);
	return the_recorder.dns_answer;
}

// Records the pointer without freeing it, so a test can pass a hostent of its own.
void quorvane_free_hostent(struct hostent *he)
{
	the_recorder.calls.push_back("quorvane_free_hostent");
	the_recorder.hostents_freed.push_back(he);
}

void config_error(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	the_recorder.config_messages.push_back({fakehost::ConfigKind::Error, qrvn::format_text(format, ap)});
	va_end(ap);
}

void config_error_empty(const char *file, int line, const char *block, const char *entry)
{
	the_recorder.config_messages.push_back(
	    {fakehost::ConfigKind::Empty, qrvn::config_empty_text(file, line, block, entry)});
}

void config_warn(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	the_recorder.config_messages.push_back({fakehost::ConfigKind::Warn, qrvn::format_text(format, ap)});
	va_end(ap);
}

// The item is heap-allocated and belongs to the do_quorvane_log call it is passed to, which
// deletes it.
LogData *log_data_string(const char *name, const char *value)
{
	return new LogData{{name, value, false}};
}

LogData *log_data_integer(const char *name, int64_t value)
{
	return new LogData{{name, std::to_string(value), true}};
}

// The arguments after msg must be LogData pointers ended by a null one, which stops the loop. Each
// item is copied and deleted, so it can be logged once only.
void do_quorvane_log(int loglevel, const char *subsystem, const char *event_id, Client *client, const char *msg, ...)
{
	the_recorder.calls.push_back("do_quorvane_log");
	fakehost::LogEvent event{loglevel, subsystem, event_id, client, msg, "", {}};
	va_list ap;
	va_start(ap, msg);
	while (LogData *item = va_arg(ap, LogData *)) {
		event.items.push_back(item->item);
		delete item;
	}
	va_end(ap);
	event.message = fakehost::fill_placeholders(msg, event.items);
	the_recorder.logs.push_back(event);
}

} // extern "C"
