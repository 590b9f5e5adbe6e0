// Tests of the module frame: registrations, Mod_Load's rule, the release callback and inbound dispatch.
#include "tests/unit/runner.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

using fakehost::recorder;

namespace
{

// A made-up non-null address. The tests only compare it and pass it on, so it must never be
// dereferenced. Mod_Init takes a different path for a null handle, which is why a non-null one is
// needed here.
Module *const HANDLE = reinterpret_cast<Module *>(0x1);

// One expected registration, matched field by field against what the fake host recorded.
struct ExpectedHook {
	int type;
	int priority;
	HookIntFunc func;
};

// Compares the recorded hooks with the expected ones by position, so registration order counts as
// well as content. A failed size check returns from this helper alone; the calling test carries
// on.
void expect_hooks(const std::vector<ExpectedHook> &expected, Module *handle)
{
	const auto &hooks = recorder().hooks;
	// Must stop here on a mismatch, because the loop indexes both lists by the expected size.
	ASSERT_EQ(hooks.size(), expected.size());
	for (size_t i = 0; i < expected.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(hooks[i].module, handle);
		EXPECT_EQ(hooks[i].type, expected[i].type);
		EXPECT_EQ(hooks[i].priority, expected[i].priority);
		EXPECT_EQ(hooks[i].func, expected[i].func);
		EXPECT_TRUE(hooks[i].other_functions_null);
	}
}

// The hooks of Mod_Init in the order it adds them. The two packet hooks sit at opposite ends of
// the int range: the outbound one has the largest priority and the inbound one the smallest.
const std::vector<ExpectedHook> INIT_HOOKS = {
    {57, 0, hook_function(websocket_config_run_ex)},       {71, 2147483647, hook_function(websocket_packet_out)},
    {70, -2147483648, hook_function(websocket_packet_in)}, {88, 0, hook_function(websocket_secure_connect)},
    {112, 0, hook_function(websocket_close_connection)},
};

} // namespace

TEST(ModuleFrame, ModTestRegistersTheConfigurationTestHandler)
{
	fakehost::reset();
	ModuleInfo modinfo{sizeof(ModuleInfo), 1, HANDLE};
	EXPECT_EQ(Mod_Test(&modinfo), 0);
	expect_hooks({{55, 0, hook_function(websocket_config_test)}}, HANDLE);
	// Comparing the whole call log also proves that Mod_Test sets no option and adds no slot.
	EXPECT_EQ(recorder().calls, std::vector<std::string>{"HookAddMain"});
}

TEST(ModuleFrame, ModInitSetsTheOptionThenRegistersHooksAndTheSlot)
{
	// The cast gives both list elements the type Module *, without which the loop's list could not
	// be deduced.
	for (Module *handle : {HANDLE, static_cast<Module *>(nullptr)}) {
		SCOPED_TRACE(handle ? "with handle" : "null handle");
		// Needed on each pass, since the call log and hook list are compared exactly and must not
		// hold the previous pass's entries.
		fakehost::reset();
		ModuleInfo modinfo{sizeof(ModuleInfo), 1, handle};
		EXPECT_EQ(Mod_Init(&modinfo), 0);

		std::vector<std::string> calls = {"HookAddMain", "HookAddMain", "HookAddMain",
		                                  "HookAddMain", "HookAddMain", "ModDataAdd"};
		// The option call is expected only with a handle, and then before any hook is added. With
		// a null handle the log holds just the five hooks and the slot.
		if (handle)
			calls.insert(calls.begin(), "ModuleSetOptions");
		EXPECT_EQ(recorder().calls, calls);
		std::vector<std::tuple<Module *, int, int>> options;
		if (handle)
			options.emplace_back(handle, 2, 1);
		EXPECT_EQ(recorder().module_options, options);
		expect_hooks(INIT_HOOKS, handle);

		ASSERT_EQ(recorder().slots_added.size(), 1u);
		const ModDataRegistration &req = recorder().slots_added[0];
		EXPECT_STREQ(req.name, "websocket");
		EXPECT_EQ(req.type, 3);
		EXPECT_EQ(req.free, websocket_mdata_free);
		EXPECT_EQ(req.owner, nullptr);
		EXPECT_EQ(req.serialize, nullptr);
		EXPECT_EQ(req.unserialize, nullptr);
		// The global slot pointer must be set by Mod_Init before its name can be read.
		ASSERT_NE(websocket_md, nullptr);
		EXPECT_STREQ(websocket_md->name, "websocket");
	}
}

TEST(ModuleFrame, HeaderAndStamps)
{
	EXPECT_STREQ(Mod_Header.name, "websocket");
	EXPECT_STREQ(Mod_Header.version, "1.1.0");
	EXPECT_STREQ(Mod_Header.description, "WebSocket support (RFC6455)");
	EXPECT_STREQ(Mod_Header.modversion, "quorvane-8");
	// Only the nine characters of the prefix are compared, so the rest of the stamp may vary.
	EXPECT_EQ(strncmp(Mod_Version, "Quorvane-", 9), 0);
	// The version is packed as major, minor and patch level: 12.2.0 gives (12 << 16) + (2 << 8) +
	// 0 = 786944. The check holds only when the test and the module are built by the same
	// compiler.
	EXPECT_EQ(compiler_version,
	          static_cast<unsigned>((__GNUC__ << 16) + (__GNUC_MINOR__ << 8) + __GNUC_PATCHLEVEL__));
}

// Mod_Load may only lower the flag: either setting is enough to clear it, and neither raises it
// again.
TEST(ModuleFrame, ModLoadClearsTextProtocolForNonUtf8Settings)
{
	struct Case {
		const char *name;
		int non_utf8_nick_chars;
		int allowed_channelchars;
		int flag_before;
		int flag_after;
	};
	// For channelchars only the value 1 clears the flag; 2 leaves it at 1. The last case starts
	// from 0 to show that harmless settings do not restore it.
	const Case cases[] = {
	    {"neither", 0, 0, 1, 1}, {"channelchars any", 0, 1, 1, 0},         {"non-utf8 nickchars", 1, 0, 1, 0},
	    {"both", 1, 1, 1, 0},    {"other channelchars value", 0, 2, 1, 1}, {"never sets it back", 0, 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fakehost::reset();
		non_utf8_nick_chars_in_use = c.non_utf8_nick_chars;
		iConf.allowed_channelchars = c.allowed_channelchars;
		allow_text_protocol = c.flag_before;
		ModuleInfo modinfo{sizeof(ModuleInfo), 1, HANDLE};
		EXPECT_EQ(Mod_Load(&modinfo), 0);
		EXPECT_EQ(allow_text_protocol, c.flag_after);
	}
	// The flag is a global and the last case leaves it at 0, so it is put back for the tests that
	// follow.
	allow_text_protocol = 1;
}

TEST(ModuleFrame, ModUnloadReleasesNothing)
{
	load_module();
	auto client = fakehost::make_client(WEBSOCKET_TYPE_TEXT);
	void *state = safe_alloc(sizeof(WebSocketClientState));
	// The state is planted by hand, without a handshake. From here the slot owns it, and it goes
	// when the client is freed.
	client->data_slots[websocket_md->slot] = state;
	ModuleInfo modinfo{sizeof(ModuleInfo), 1, HANDLE};
	EXPECT_EQ(Mod_Unload(&modinfo), 0);
	EXPECT_EQ(client->data_slots[websocket_md->slot], state);
	EXPECT_TRUE(recorder().calls.empty());
}

// The callback receives the address of the slot entry, not the state itself, so that it can set
// the entry to null after freeing. An entry that is already null is accepted and stays null.
TEST(ModuleFrame, ReleaseCallbackFreesTheStateAndItsStrings)
{
	load_module();
	void *empty = nullptr;
	websocket_mdata_free(&empty);
	EXPECT_EQ(empty, nullptr);

	for (bool with_strings : {false, true}) {
		SCOPED_TRACE(with_strings ? "all four strings set" : "no strings");
		auto *ws = static_cast<WebSocketClientState *>(safe_alloc(sizeof(WebSocketClientState)));
		if (with_strings) {
			// Each string is a separate heap copy, because the callback frees them one by one
			// along with the state.
			ws->key = our_strdup("key");
			ws->pending = our_strdup("pending");
			ws->protocol = our_strdup("binary.ircv3.net");
			ws->forwarded = our_strdup("for=192.0.2.7");
		}
		void *entry = ws;
		websocket_mdata_free(&entry); // the leak checker of the sanitizer build sees anything left behind
		EXPECT_EQ(entry, nullptr);
	}
}

// No assertion follows the release: a leak shows up only under a leak checker.
TEST(ModuleFrame, FreeingAClientReleasesItsState)
{
	load_module();
	auto client = fakehost::make_client(WEBSOCKET_TYPE_TEXT);
	std::string chunk = "GET / HTTP/1.1\r\n";
	int length = static_cast<int>(chunk.size());
	websocket_packet_in(client.get(), chunk.data(), &length);
	ASSERT_NE(websocket_client_state(client.get()), nullptr);
	client.reset(); // the fake host calls the slot's release callback, as the real host does
}

// A state is attached only when the client has a text or binary listener, this is its first data,
// and the chunk is longer than eight bytes and starts with upper-case GET and a space.
TEST(InboundDispatch, AttachConditions)
{
	struct Case {
		const char *name;
		int listener_type; /* -1: the client has no listener */
		uint64_t input_counter;
		std::string chunk;
		bool attached;
	};
	const Case cases[] = {
	    {"GET request on a text listener", WEBSOCKET_TYPE_TEXT, 0, "GET / HTTP/1.1\r\n", true},
	    {"GET request on a binary listener", WEBSOCKET_TYPE_BINARY, 0, "GET / HTTP/1.1\r\n", true},
	    {"nine bytes", WEBSOCKET_TYPE_TEXT, 0, "GET /chat", true},
	    {"eight bytes", WEBSOCKET_TYPE_TEXT, 0, "GET /cha", false},
	    {"IRC command", WEBSOCKET_TYPE_TEXT, 0, "NICK alice\r\nUSER a 0 * :A\r\n", false},
	    {"lower case get", WEBSOCKET_TYPE_TEXT, 0, "get / HTTP/1.1\r\n", false},
	    {"tab after GET", WEBSOCKET_TYPE_TEXT, 0, "GET\t/ HTTP/1.1\r\n", false},
	    {"plain listener", 0, 0, "GET / HTTP/1.1\r\n", false},
	    {"no listener", -1, 0, "GET / HTTP/1.1\r\n", false},
	    {"not the first data", WEBSOCKET_TYPE_TEXT, 20, "GET / HTTP/1.1\r\n", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		// The -1 marker is not a listener type, so the client is built with 0 and its listener is
		// then taken away.
		auto client = fakehost::make_client(c.listener_type < 0 ? 0 : c.listener_type);
		if (c.listener_type < 0)
			client->local->listener = nullptr;
		client->local->input_counter = c.input_counter;
		int length = static_cast<int>(c.chunk.size());
		int result = websocket_packet_in(client.get(), c.chunk.data(), &length);

		// The hook leaves the length alone whether or not it takes the chunk.
		EXPECT_EQ(length, static_cast<int>(c.chunk.size()));
		WebSocketClientState *ws = websocket_client_state(client.get());
		if (!c.attached) {
			// A result of 1 leaves the chunk to the host, while 0 means the module has consumed
			// it.
			EXPECT_EQ(result, 1);
			EXPECT_EQ(ws, nullptr);
			EXPECT_TRUE(recorder().calls.empty());
			continue;
		}
		EXPECT_EQ(result, 0);
		ASSERT_NE(ws, nullptr);
		EXPECT_EQ(ws->type, c.listener_type);
		// The request line alone does not complete the handshake. It ends in CR LF, so nothing is
		// held back as pending either.
		EXPECT_EQ(ws->handshake_done, 0);
		EXPECT_EQ(ws->key, nullptr);
		EXPECT_EQ(ws->protocol, nullptr);
		EXPECT_EQ(ws->forwarded, nullptr);
		EXPECT_EQ(ws->secure, 0);
		EXPECT_EQ(ws->pending_len, 0);
	}
}

TEST(InboundDispatch, HandshakeDoneRoutesChunksToTheFramePath)
{
	// A masked close frame: to the handshake reader it is just an incomplete line, to the frame path a close.
	const std::string close_frame = unhex("88 80 01 02 03 04");
	struct Case {
		const char *name;
		uint8_t handshake_done;
		int result;
		std::vector<std::string> kills;
	};
	// Both cases send the same six bytes to a client in the same state; the flag alone decides
	// between silent waiting and a kill with result -1.
	const Case cases[] = {
	    {"handshake path", 0, 0, {}},
	    {"frame path", 1, -1, {"Connection closed"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		auto client = fakehost::make_client(WEBSOCKET_TYPE_BINARY);
		std::string first = "GET / HTTP/1.1\r\n";
		int length = static_cast<int>(first.size());
		ASSERT_EQ(websocket_packet_in(client.get(), first.data(), &length), 0);
		// Setting the flag by hand stands in for the rest of the handshake.
		websocket_client_state(client.get())->handshake_done = c.handshake_done;

		length = static_cast<int>(close_frame.size());
		EXPECT_EQ(websocket_packet_in(client.get(), close_frame.data(), &length), c.result);
		EXPECT_EQ(length, static_cast<int>(close_frame.size()));
		std::vector<std::string> kills;
		for (const auto &kill : recorder().kills)
			kills.push_back(kill.reason);
		EXPECT_EQ(kills, c.kills);
	}
}

// Attach conditions are tested only while the client has no state. Once it has one, every later
// chunk goes to the module.
TEST(InboundDispatch, AnAttachedClientIsDispatchedWhateverTheChunk)
{
	load_module();
	auto client = fakehost::make_client(WEBSOCKET_TYPE_TEXT);
	std::string first = "GET / HTTP/1.1\r\n";
	int length = static_cast<int>(first.size());
	ASSERT_EQ(websocket_packet_in(client.get(), first.data(), &length), 0);

	// The counter, the listener type and the eight-byte chunk without GET would each prevent a new
	// attachment.
	client->local->input_counter = 100;
	client->local->listener->websocket_type = 0;
	std::string later = "NICK x\r\n";
	length = static_cast<int>(later.size());
	// The handshake reader consumes the line, ill-formed as a header, instead of leaving it to the host.
	EXPECT_EQ(websocket_packet_in(client.get(), later.data(), &length), 0);
	EXPECT_TRUE(recorder().inputs.empty());
	EXPECT_TRUE(recorder().kills.empty());
}
