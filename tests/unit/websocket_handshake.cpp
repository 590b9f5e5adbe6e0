// Tests of the opening handshake: tokenizer, assembly over reads, validation, subprotocols, Forwarded, 101.
#include "tests/unit/runner.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <optional>
#include <ostream>

using fakehost::ClientPtr;
using fakehost::recorder;

namespace
{

using Text = std::optional<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The sample key of RFC 6455 and the accept value that belongs to it: SHA-1 over the key followed
// by the protocol's fixed GUID, in base64. The two must change together, as the tests compare the
// accept value as text and compute nothing themselves.
const std::string SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// A second key, so that a test can tell which of two keys was kept. Its own accept value stands in
// the binary subprotocol row of HandshakeResponse.ExactBytes.
const std::string OTHER_KEY = "x3JJHMbDL1EzLkh9GBhXDw==";

// Keeps a null pointer apart from an empty string. The tests depend on the difference: a pending
// text of "" means that the last chunk ended right after a complete line, while null means that
// nothing is carried over.
Text text_of(const char *p)
{
	return p ? Text(p) : std::nullopt;
}

// Builds the expected 101 response in the exact order of its lines, since the tests compare it
// byte for byte with what was queued. A null protocol leaves out the subprotocol line altogether;
// an empty one would still produce the line.
std::string response101(const std::string &accept, const char *protocol = nullptr)
{
	std::string out = "HTTP/1.1 101 Switching Protocols\r\n"
	                  "Upgrade: websocket\r\n"
	                  "Connection: Upgrade\r\n"
	                  "Sec-WebSocket-Accept: " +
	                  accept + "\r\n";
	if (protocol)
		out += std::string("Sec-WebSocket-Protocol: ") + protocol + "\r\n";
	return out + "\r\n";
}

/* A request for /chat with the given header lines and the blank line, every line ended by eol. */
std::string request(const std::vector<std::string> &headers, const std::string &eol = "\r\n")
{
	std::string out = "GET /chat HTTP/1.1" + eol;
	for (const auto &h : headers)
		out += h + eol;
	// This last eol, right behind the one that ended the previous line, forms the blank line that
	// ends the request.
	return out + eol;
}

// A browser's request with many headers that the handshake has to pass over. It offers the text
// subprotocol first, so even on a binary listener the connection must end up with the text type.
// The list uses SAMPLE_KEY and must stay below it, as globals of one source file are initialised
// in order of definition.
const std::vector<std::string> CHROMIUM_HEADERS = {
    "Host: irc.example.org:8097",
    "Connection: Upgrade",
    "Pragma: no-cache",
    "Cache-Control: no-cache",
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Upgrade: websocket",
    "Origin: https://irc.example.org",
    "Sec-WebSocket-Version: 13",
    "Accept-Encoding: gzip, deflate, br",
    "Accept-Language: en-US,en;q=0.9",
    "Sec-WebSocket-Key: " + SAMPLE_KEY,
    "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
    "Sec-WebSocket-Protocol: text.ircv3.net, binary.ircv3.net",
};

/* How a test client is connected: its listener's type and proxy, and its address. */
struct Connection {
	int listener_type = WEBSOCKET_TYPE_TEXT;
	// The same address is the default of Outcome::ip, so an expected outcome needs no ip of its
	// own unless the test connects from elsewhere or the address is replaced. Change both
	// together.
	const char *ip = "192.0.2.1";
	// The proxy address that the listener trusts for Forwarded headers; null means that none is
	// configured.
	const char *forward = nullptr;
};

ClientPtr connect_client(const Connection &conn)
{
	ClientPtr client = fakehost::make_client(conn.listener_type, conn.ip);
	// Null leaves the listener's field as make_client set it, which is how the tests get a
	// listener without a proxy. An empty string is copied and gives a configured but unusable
	// address.
	if (conn.forward)
		client->local->listener->websocket_forward = our_strdup(conn.forward);
	return client;
}

// Hands one read to the module as the host would. The results seen in these tests are 0 for a
// consumed chunk, 1 for one left to the host and -1 for a client that was killed. The length goes
// in by pointer to a local copy, so whatever the module writes there is not checked.
int feed_chunk(Client *client, const std::string &chunk)
{
	int length = static_cast<int>(chunk.size());
	return websocket_packet_in(client, chunk.data(), &length);
}

/* Feeds the chunks until one kills the client, as the host stops reading a dead client; the results. */
std::vector<int> feed(Client *client, const Chunks &chunks)
{
	std::vector<int> results;
	for (const auto &chunk : chunks) {
		results.push_back(feed_chunk(client, chunk));
		// The result of the killing chunk is already stored, so the list can be shorter than the
		// chunks and its last entry is then -1.
		if (results.back() == -1)
			break;
	}
	return results;
}

/* Attaches a state as the first request line of a connection does. */
WebSocketClientState *begin_handshake(Client *client)
{
	// These 20 bytes are enough for the module to take the connection, as a first chunk below nine
	// bytes is left to the host. Tests then fill in the state's fields by hand and call a single
	// handshake step, without going through the tokenizer.
	EXPECT_EQ(feed_chunk(client, "GET /chat HTTP/1.1\r\n"), 0);
	return websocket_client_state(client);
}

// What can be observed of a connection after a handshake. The defaults describe an untouched
// connection, so answered() and killed() set just the members that differ, and a test adds its own
// on top.
struct Outcome {
	int result = 0;
	std::vector<std::string> kills;
	std::string queued;
	int handshake_done = 0;
	int type = 0;
	Text key;
	Text protocol;
	Text forwarded;
	Text pending;
	std::string ip = "192.0.2.1";
	int secure = 0;
	// The generated comparison covers every member, so a new member is compared without further
	// work. PrintTo and outcome_of have to be extended by hand, or a difference in it would not
	// show in the failure message.
	bool operator==(const Outcome &) const = default;
};

// GoogleTest finds this by overload lookup and uses it to print both outcomes when a comparison
// fails. Without it an Outcome would be shown as raw bytes.
void PrintTo(const Outcome &o, std::ostream *os)
{
	// Prints null without quotes, so that it can't be mistaken for an empty text or for the word
	// itself in a value.
	auto show = [](const Text &t) { return t ? "\"" + printable(*t) + "\"" : std::string("null"); };
	*os << "{result " << o.result << ", kills [";
	for (const auto &k : o.kills)
		*os << k << ";";
	*os << "], queued \"" << printable(o.queued) << "\", done " << o.handshake_done << ", type " << o.type
	    << ", key " << show(o.key) << ", protocol " << show(o.protocol) << ", forwarded " << show(o.forwarded)
	    << ", pending " << show(o.pending) << ", ip " << o.ip << ", secure " << o.secure << "}";
}

// Copies everything into strings, because deliver() destroys the client on return and the outcome
// must outlive it. The kills come from the recorder and not from the client, so they include those
// of any other client recorded in the same test.
Outcome outcome_of(Client *client, int result)
{
	Outcome o;
	o.result = result;
	for (const auto &kill : recorder().kills)
		o.kills.push_back(kill.reason);
	o.queued = fakehost::queued(client);
	o.ip = client->ip;
	// A client without a WebSocket state keeps the defaults, with type 0 and null texts.
	if (WebSocketClientState *ws = websocket_client_state(client)) {
		o.handshake_done = ws->handshake_done;
		o.type = ws->type;
		o.key = text_of(ws->key);
		o.protocol = text_of(ws->protocol);
		o.forwarded = text_of(ws->forwarded);
		o.pending = text_of(ws->pending);
		o.secure = ws->secure;
	}
	return o;
}

/* The outcome of a stream delivered in the given chunks to a new connection; every chunk but the last
 * must have been consumed. */
Outcome deliver(const Connection &conn, const Chunks &chunks)
{
	load_module();
	ClientPtr client = connect_client(conn);
	std::vector<int> results = feed(client.get(), chunks);
	// Written as i + 1 < size because size() - 1 would wrap around to a huge number for an empty
	// list. If a chunk kills the client early, its result is the last in the list and so is exempt
	// from this check.
	for (size_t i = 0; i + 1 < results.size(); i++)
		EXPECT_EQ(results[i], 0) << "chunk " << i;
	// Needs at least one chunk, since back() on an empty list is undefined.
	return outcome_of(client.get(), results.back());
}

// The outcome of a successful handshake. The key and the chosen subprotocol are expected to stay
// in the state after the response, while pending must be null, as nothing is carried past the
// blank line.
Outcome answered(const std::string &key, const std::string &accept, int type, const char *protocol = nullptr)
{
	Outcome o;
	o.queued = response101(accept, protocol);
	o.handshake_done = 1;
	o.type = type;
	o.key = key;
	o.protocol = text_of(protocol);
	return o;
}

// The outcome of a refused handshake: nothing queued and handshake_done still 0. The type is the
// listener's, as the refusals tested here leave it unchanged. Headers stored before the kill
// remain visible, so the caller adds those it expects.
Outcome killed(const std::string &reason, int type)
{
	Outcome o;
	o.result = -1;
	o.kills = {reason};
	o.type = type;
	return o;
}

} // namespace

// Checks the tokenizer on its own. Three endings have to be told apart: the blank line gives end 1
// and no leftover; running out of text gives end 0 and the unfinished line, or "" after a complete
// one; an ill-formed header line gives end 0 and no leftover, which drops the rest of the text.
TEST(HandshakeTokenizer, SplitsRequestTextIntoPairs)
{
	struct Case {
		const char *name;
		std::string text;
		Pairs pairs;
		int end_of_request;
		Text leftover;
	};
	// Makes the A line end exactly at byte 4095: 16 bytes of request line, 3 of "A: ", this value
	// of 4074 letters and 2 of CR LF. The leftover is then "" and the B line behind it is lost.
	const std::string long_value(4095 - 16 - 3 - 2, 'a');
	// The row with a NUL passes its length of 29 (16 + 7 + 1 + 5 bytes), as a string built from
	// the bare literal would stop at the NUL. A header line needs a colon followed by a space:
	// "Host:a" and "Host:" before CR LF end the tokenizing, while "Host: " gives an empty value.
	// Exactly one space is skipped, and other blanks stay in the name or value.
	const Case cases[] = {
	    {"request line, header, blank line",
	     "GET /chat HTTP/1.1\r\nHost: a\r\n\r\n",
	     {{"GET", "/chat"}, {"Host", "a"}},
	     1,
	     std::nullopt},
	    {"bare LF line ends",
	     "GET /chat HTTP/1.1\nHost: a\n\n",
	     {{"GET", "/chat"}, {"Host", "a"}},
	     1,
	     std::nullopt},
	    {"ends right after a header line",
	     "GET /chat HTTP/1.1\r\nHost: a\r\n",
	     {{"GET", "/chat"}, {"Host", "a"}},
	     0,
	     ""},
	    {"request line without LF", "GET /chat HT", {{"GET", "/chat"}}, 0, std::nullopt},
	    {"request line ended by CR LF only", "GET /chat\r\n\r\n", {{"GET", "/chat"}}, 1, std::nullopt},
	    {"incomplete last line",
	     "GET / HTTP/1.1\r\nHost: a\r\nSec-WebSocket-K",
	     {{"GET", "/"}, {"Host", "a"}},
	     0,
	     "Sec-WebSocket-K"},
	    {"line without colon ends the tokenizing",
	     "GET / HTTP/1.1\r\nNoColon\r\nHost: a\r\n\r\n",
	     {{"GET", "/"}},
	     0,
	     std::nullopt},
	    {"colon followed by a letter", "GET / HTTP/1.1\r\nHost:a\r\nX: b\r\n\r\n", {{"GET", "/"}}, 0, std::nullopt},
	    {"colon followed by CR LF", "GET / HTTP/1.1\r\nHost:\r\n\r\n", {{"GET", "/"}}, 0, std::nullopt},
	    {"colon, space, CR LF: empty value",
	     "GET / HTTP/1.1\r\nHost: \r\n\r\n",
	     {{"GET", "/"}, {"Host", ""}},
	     1,
	     std::nullopt},
	    {"only one space skipped",
	     "GET / HTTP/1.1\r\nHost:  a\r\n\r\n",
	     {{"GET", "/"}, {"Host", " a"}},
	     1,
	     std::nullopt},
	    {"trailing blanks kept",
	     "GET / HTTP/1.1\r\nX: a \t\r\n\r\n",
	     {{"GET", "/"}, {"X", "a \t"}},
	     1,
	     std::nullopt},
	    {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", {{"GET", "/"}, {"", "a"}}, 1, std::nullopt},
	    {"space before the colon stays in the name",
	     "GET / HTTP/1.1\r\nSec-WebSocket-Key : k\r\n\r\n",
	     {{"GET", "/"}, {"Sec-WebSocket-Key ", "k"}},
	     1,
	     std::nullopt},
	    {"colons in the value",
	     "GET / HTTP/1.1\r\nHost: h:8097\r\n\r\n",
	     {{"GET", "/"}, {"Host", "h:8097"}},
	     1,
	     std::nullopt},
	    {"CR inside a value ends it",
	     "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n",
	     {{"GET", "/"}, {"Host", "a"}},
	     1,
	     std::nullopt},
	    {"two spaces after GET", "GET  /chat HTTP/1.1\r\n\r\n", {{"GET", ""}}, 1, std::nullopt},
	    {"starts with the blank line", "\r\nGET / HTTP/1.1\r\n", {}, 1, std::nullopt},
	    {"lone CR as the last byte", "GET / HTTP/1.1\r\n\r", {{"GET", "/"}}, 0, "\r"},
	    {"CR not followed by LF is no blank line",
	     "GET / HTTP/1.1\r\n\rHost: a\r\n\r\n",
	     {{"GET", "/"}},
	     0,
	     std::nullopt},
	    {"NUL ends the text",
	     std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29),
	     {{"GET", "/"}},
	     0,
	     "Host: a"},
	    {"empty text", "", {}, 0, ""},
	    {"a later GET line is another request line",
	     "GET /a HTTP/1.1\r\nHost: h\r\nGET /b HTTP/1.1\r\n\r\n",
	     {{"GET", "/a"}, {"Host", "h"}, {"GET", "/b"}},
	     1,
	     std::nullopt},
	    {"lower-case get is a header line without colon", "get / HTTP/1.1\r\n\r\n", {}, 0, std::nullopt},
	    {"only the first 4095 bytes",
	     "GET / HTTP/1.1\r\nA: " + long_value + "\r\nB: b\r\n\r\n",
	     {{"GET", "/"}, {"A", long_value}},
	     0,
	     ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		char *name = nullptr;
		char *value = nullptr;
		char *leftover = nullptr;
		// Starts at a value that no row expects, so a helper that leaves it unset fails the test.
		int end = -1;
		Pairs pairs;
		// The first call passes the text. The later ones pass null and go on where the last call
		// stopped, so the helper keeps its own place between calls and two texts can't be
		// tokenized in turns.
		int result = websocket_handshake_helper(c.text.data(), c.text.size(), &name, &value, &leftover, &end);
		while (result == 1) {
			// Copied at once, as the next call overwrites both pointers. A null here would be
			// undefined behaviour, so a result of 1 has to come with both set.
			pairs.emplace_back(name, value);
			result = websocket_handshake_helper(nullptr, 0, &name, &value, &leftover, &end);
		}
		EXPECT_EQ(pairs, c.pairs);
		// The last call, which returns 0, must also reset both pointers, so that a caller can't
		// take the previous pair for a new one.
		EXPECT_EQ(name, nullptr);
		EXPECT_EQ(value, nullptr);
		EXPECT_EQ(end, c.end_of_request);
		EXPECT_EQ(text_of(leftover), c.leftover);
	}
}

TEST(HandshakeTokenizer, CopiesOnlyTheGivenLength)
{
	const char text[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
	char *name = nullptr;
	char *value = nullptr;
	char *leftover = nullptr;
	int end = -1;
	// 20 bytes cover the request line with its CR LF (16) and the letters "Host" (4). The text
	// goes on behind them, so a helper that ran to the terminating NUL would find the whole header
	// instead of leaving "Host" over.
	EXPECT_EQ(websocket_handshake_helper(text, 20, &name, &value, &leftover, &end), 1);
	EXPECT_EQ(websocket_handshake_helper(nullptr, 0, &name, &value, &leftover, &end), 0);
	EXPECT_EQ(text_of(leftover), Text("Host"));
	EXPECT_EQ(end, 0);
}

// Delivers each request in many different cuts and expects the same outcome each time. This shows
// that carrying an unfinished line from one read to the next neither loses nor doubles a byte.
TEST(HandshakeAssembly, SameOutcomeHoweverTheRequestIsCut)
{
	struct Case {
		const char *name;
		Connection conn;
		std::string stream;
		Outcome expected;
	};
	const Connection text_listener{};
	const Connection binary_listener{WEBSOCKET_TYPE_BINARY};
	const Connection behind_proxy{WEBSOCKET_TYPE_TEXT, "127.0.0.1", "127.0.0.1"};

	Outcome proxied = answered(SAMPLE_KEY, SAMPLE_ACCEPT, WEBSOCKET_TYPE_TEXT);
	proxied.forwarded = "for=192.0.2.7;proto=https";
	proxied.ip = "192.0.2.7";
	proxied.secure = 1;
	// The key came before the Forwarded header, so it is stored by the time of the refusal. The
	// address stays that of the connection, as the forwarded one is not taken over.
	Outcome no_access = killed("Forwarded: no access", WEBSOCKET_TYPE_TEXT);
	no_access.key = SAMPLE_KEY;
	no_access.forwarded = "for=192.0.2.7";
	no_access.ip = "127.0.0.1";
	// The header says https, yet secure stays 0: without a usable address the step ends before it
	// stores the scheme.
	Outcome invalid_ip = killed("Forwarded: invalid IP", WEBSOCKET_TYPE_TEXT);
	invalid_ip.key = SAMPLE_KEY;
	invalid_ip.forwarded = "proto=https";
	invalid_ip.ip = "127.0.0.1";
	// The protocol is still the client's raw offer and the type still the listener's, because a
	// request without key is refused before the subprotocol is negotiated.
	Outcome no_key = killed("Invalid WebSocket request", WEBSOCKET_TYPE_TEXT);
	no_key.protocol = "binary.ircv3.net";
	// The tokenizer keeps the space in the name, so "Sec-WebSocket-Key " is just another unknown
	// header and the request ends without a key.
	Outcome space_before_colon = killed("Invalid WebSocket request", WEBSOCKET_TYPE_TEXT);
	// No key and no protocol are expected: the bad key is refused when its line is read and is not
	// stored, and the good key and the subprotocol behind it are not looked at any more.
	Outcome colon_in_key = killed("Invalid characters in Sec-WebSocket-Key", WEBSOCKET_TYPE_TEXT);
	// The second Forwarded value replaces the first one whole. The https of the first is gone with
	// it, so secure keeps its default of 0.
	Outcome repeated = answered(SAMPLE_KEY, SAMPLE_ACCEPT, WEBSOCKET_TYPE_TEXT);
	repeated.forwarded = "for=192.0.2.8";
	repeated.ip = "192.0.2.8";

	// An empty key counts as present, so its accept value is the hash of the GUID alone. Extra
	// spaces around a key are hashed with it and give other accept values than SAMPLE_ACCEPT. The
	// padded header is 11 + 1500 bytes and its whole request about 1580, which fits into one chunk
	// below the limit of 2047.
	const Case cases[] = {
	    {"Chromium's request on a binary listener", binary_listener, request(CHROMIUM_HEADERS),
	     answered(SAMPLE_KEY, SAMPLE_ACCEPT, WEBSOCKET_TYPE_TEXT, "text.ircv3.net")},
	    {"minimal request with bare LF line ends", text_listener,
	     request({"Host: a", "Sec-WebSocket-Key: " + SAMPLE_KEY}, "\n"),
	     answered(SAMPLE_KEY, SAMPLE_ACCEPT, WEBSOCKET_TYPE_TEXT)},
	    {"header names in any letter case", text_listener,
	     request({"sec-websocket-key: " + SAMPLE_KEY, "SEC-WEBSOCKET-PROTOCOL: binary.ircv3.net"}),
	     answered(SAMPLE_KEY, SAMPLE_ACCEPT, WEBSOCKET_TYPE_BINARY, "binary.ircv3.net")},
	    {"the second key is kept", text_listener,
	     request({"Sec-WebSocket-Key: " + OTHER_KEY, "Host: a", "Sec-WebSocket-Key: " + SAMPLE_KEY}),
	     answered(SAMPLE_KEY, SAMPLE_ACCEPT, WEBSOCKET_TYPE_TEXT)},
	    {"an empty key is a key", text_listener, request({"Sec-WebSocket-Key: "}),
	     answered("", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=", WEBSOCKET_TYPE_TEXT)},
	    {"a second leading space stays in the key", text_listener, request({"Sec-WebSocket-Key:  " + SAMPLE_KEY}),
	     answered(" " + SAMPLE_KEY, "s3mCG3XUBfFRrUGpYOBQiHm5i8g=", WEBSOCKET_TYPE_TEXT)},
	    {"a trailing space stays in the key", text_listener, request({"Sec-WebSocket-Key: " + SAMPLE_KEY + " "}),
	     answered(SAMPLE_KEY + " ", "xytUlkF2rVz2XzwONMCug9nn1qA=", WEBSOCKET_TYPE_TEXT)},
	    {"no acceptable subprotocol keeps the listener's type", binary_listener,
	     request({"Sec-WebSocket-Key: " + SAMPLE_KEY, "Sec-WebSocket-Protocol: chat, superchat"}),
	     answered(SAMPLE_KEY, SAMPLE_ACCEPT, WEBSOCKET_TYPE_BINARY)},
	    {"a long header line within the line limit", text_listener,
	     request({std::string("X-Padding: ") + std::string(1500, 'p'), "Sec-WebSocket-Key: " + SAMPLE_KEY}),
	     answered(SAMPLE_KEY, SAMPLE_ACCEPT, WEBSOCKET_TYPE_TEXT)},
	    {"no key", text_listener, request({"Host: a", "Sec-WebSocket-Protocol: binary.ircv3.net"}), no_key},
	    {"a space before the colon hides the key", text_listener, request({"Sec-WebSocket-Key : " + SAMPLE_KEY}),
	     space_before_colon},
	    {"a colon in a key kills even before a good key", text_listener,
	     request({"Sec-WebSocket-Key: a:b", "Sec-WebSocket-Key: " + SAMPLE_KEY,
	              "Sec-WebSocket-Protocol: binary.ircv3.net"}),
	     colon_in_key},
	    {"trusted proxy", behind_proxy,
	     request({"Sec-WebSocket-Key: " + SAMPLE_KEY, "Forwarded: for=192.0.2.7;proto=https"}), proxied},
	    {"Forwarded from a listener without proxy", Connection{WEBSOCKET_TYPE_TEXT, "127.0.0.1"},
	     request({"Sec-WebSocket-Key: " + SAMPLE_KEY, "Forwarded: for=192.0.2.7"}), no_access},
	    {"Forwarded without an address", behind_proxy,
	     request({"Sec-WebSocket-Key: " + SAMPLE_KEY, "Forwarded: proto=https"}), invalid_ip},
	    {"repeated headers keep their last values", behind_proxy,
	     request({"Forwarded: for=192.0.2.7;proto=https", "Sec-WebSocket-Key: " + SAMPLE_KEY,
	              "Forwarded: for=192.0.2.8"}),
	     repeated},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The position just behind the first LF, where the headers begin. It is handed to
		// chunkings because a cut inside the request line gives another outcome, as
		// RequestLineWhoseLfComesLaterEndsTheNextChunksTokenizing shows. Each stream here has an
		// LF; without one, npos + 1 would wrap around to 0.
		size_t request_line_end = c.stream.find('\n') + 1;
		for (const Chunks &chunks : chunkings(c.stream, request_line_end)) {
			SCOPED_TRACE(testing::Message() << chunks.size() << " chunks, first of " << chunks[0].size());
			// Each cut gets a freshly loaded module and a new client through deliver(), so no
			// state or recorded kill of one cut reaches the next.
			EXPECT_EQ(deliver(c.conn, chunks), c.expected);
		}
	}
}

TEST(HandshakeAssembly, FirstChunkShorterThanNineBytesIsLeftToTheHost)
{
	load_module();
	ClientPtr client = connect_client(Connection{});
	const std::string stream = request({"Sec-WebSocket-Key: " + SAMPLE_KEY});
	// The first chunk is "GET /cha". Since it attaches no state, the rest, which starts with "t
	// HTTP/1.1", isn't recognised as a handshake either, and both chunks come back with 1 for the
	// host to handle.
	EXPECT_EQ(feed(client.get(), {stream.substr(0, 8), stream.substr(8)}), (std::vector<int>{1, 1}));
	EXPECT_EQ(websocket_client_state(client.get()), nullptr);
	EXPECT_EQ(fakehost::queued(client.get()), "");
}

TEST(HandshakeAssembly, RequestLineWhoseLfComesLaterEndsTheNextChunksTokenizing)
{
	load_module();
	ClientPtr client = connect_client(Connection{});
	// The cut at 12 falls inside "HTTP/1.1".
	const std::string stream = request({"Sec-WebSocket-Key: " + SAMPLE_KEY});
	// "GET /chat HT" | "TP/1.1\r\n...": the rest of the request line is taken as a header line without colon.
	EXPECT_EQ(feed(client.get(), {stream.substr(0, 12), stream.substr(12)}), (std::vector<int>{0, 0}));
	WebSocketClientState *ws = websocket_client_state(client.get());
	ASSERT_NE(ws, nullptr);
	// The key line was in the second chunk, behind the line without colon, and went with it.
	// Nothing is pending either, because an ill-formed line leaves no leftover. The client is
	// neither answered nor killed and simply stays in the handshake.
	EXPECT_EQ(ws->key, nullptr);
	EXPECT_EQ(ws->pending, nullptr);
	EXPECT_EQ(ws->handshake_done, 0);
	EXPECT_EQ(fakehost::queued(client.get()), "");
	EXPECT_TRUE(recorder().kills.empty());
}

TEST(HandshakeAssembly, BytesBeyond2047InOneChunkAreDropped)
{
	// The head is 65 bytes long: 20 for the request line and 45 for the key line. With the padding
	// line of 2013 bytes and the blank line the stream has 2080 bytes, 33 more than one chunk can
	// take.
	const std::string head = "GET /chat HTTP/1.1\r\nSec-WebSocket-Key: " + SAMPLE_KEY + "\r\n";
	const std::string padding = "X-Padding: " + std::string(2000, 'p') + "\r\n";
	const std::string stream = head + padding + "\r\n";

	load_module();
	ClientPtr whole = connect_client(Connection{});
	EXPECT_EQ(feed(whole.get(), {stream}), std::vector<int>{0});
	WebSocketClientState *ws = websocket_client_state(whole.get());
	EXPECT_EQ(ws->handshake_done, 0);
	EXPECT_EQ(text_of(ws->key), Text(SAMPLE_KEY));
	// 2047 - 65 = 1982 bytes of the padding line are carried, without its CR LF. The line thus
	// looks unfinished, and the blank line that would have ended the request is among the dropped
	// bytes.
	EXPECT_EQ(text_of(ws->pending), Text(stream.substr(head.size(), 2047 - head.size())));
	EXPECT_EQ(fakehost::queued(whole.get()), "");

	// The same request in reads that each stay within the line limit is answered.
	ClientPtr split = connect_client(Connection{});
	// The third read joins 1000 carried bytes with 1013 new ones. These 2013 bytes stay below the
	// limit, so the line is completed and the last read can end the request.
	EXPECT_EQ(feed(split.get(), {head, padding.substr(0, 1000), padding.substr(1000), "\r\n"}),
	          (std::vector<int>{0, 0, 0, 0}));
	EXPECT_EQ(fakehost::queued(split.get()), response101(SAMPLE_ACCEPT));
}

TEST(HandshakeAssembly, IllFormedLineIgnoresTheRestOfItsChunkOnly)
{
	const std::string first = "GET /chat HTTP/1.1\r\nBroken\r\n";
	const std::string rest = "Sec-WebSocket-Key: " + SAMPLE_KEY + "\r\n\r\n";

	load_module();
	ClientPtr whole = connect_client(Connection{});
	// The line without colon stops the tokenizing, so the key and the blank line in the same chunk
	// are not seen.
	EXPECT_EQ(feed(whole.get(), {first + rest}), std::vector<int>{0});
	EXPECT_EQ(websocket_client_state(whole.get())->key, nullptr);
	EXPECT_EQ(websocket_client_state(whole.get())->pending, nullptr);
	EXPECT_EQ(fakehost::queued(whole.get()), "");

	ClientPtr split = connect_client(Connection{});
	// The same bytes cut behind the ill-formed line are answered. Nothing of that line is carried
	// over, so the next chunk starts cleanly with the key header.
	EXPECT_EQ(feed(split.get(), {first, rest}), (std::vector<int>{0, 0}));
	EXPECT_EQ(fakehost::queued(split.get()), response101(SAMPLE_ACCEPT));
}

TEST(HandshakeAssembly, NulByteEndsTheChunksText)
{
	load_module();
	ClientPtr client = connect_client(Connection{});
	// The NUL is appended as a string of length 1, as a NUL inside the literal would end the text
	// there and the chunk would lose the bytes this test is about.
	const std::string chunk = "GET /chat HTTP/1.1\r\nHost: a" + std::string(1, '\0') +
	                          "b\r\nSec-WebSocket-Key: " + SAMPLE_KEY + "\r\n\r\n";
	EXPECT_EQ(feed(client.get(), {chunk}), std::vector<int>{0});
	WebSocketClientState *ws = websocket_client_state(client.get());
	EXPECT_EQ(ws->key, nullptr);
	// The text before the NUL counts as an unfinished line and is carried. The NUL, the "b" and
	// the complete key line behind it are gone.
	EXPECT_EQ(text_of(ws->pending), Text("Host: a"));
	EXPECT_EQ(fakehost::queued(client.get()), "");
}

TEST(HandshakeAssembly, BytesAfterTheBlankLineAreDropped)
{
	load_module();
	ClientPtr client = connect_client(Connection{});
	// A masked text frame "PING x" right behind the request, in the same read.
	const std::string frame = unhex("81 86 00 00 00 00 50 49 4e 47 20 78");
	// Even though the handshake is done by the time the blank line is read, the frame bytes behind
	// it are not treated as WebSocket data: no input is recorded and nothing is kept as pending.
	EXPECT_EQ(feed(client.get(), {request({"Sec-WebSocket-Key: " + SAMPLE_KEY}) + frame}), std::vector<int>{0});
	EXPECT_EQ(fakehost::queued(client.get()), response101(SAMPLE_ACCEPT));
	EXPECT_TRUE(recorder().inputs.empty());
	EXPECT_EQ(websocket_client_state(client.get())->pending, nullptr);
}

TEST(HandshakeAssembly, CarriesALoneCrUntilItsLf)
{
	load_module();
	ClientPtr client = connect_client(Connection{});
	const std::string stream = request({"Sec-WebSocket-Key: " + SAMPLE_KEY});
	// Stops one byte short, so the chunk ends with the CR of the blank line. That CR alone doesn't
	// end the request and has to be carried.
	EXPECT_EQ(feed_chunk(client.get(), stream.substr(0, stream.size() - 1)), 0);
	EXPECT_EQ(text_of(websocket_client_state(client.get())->pending), Text("\r"));
	// A single byte is enough here: the minimum of nine bytes holds for the first chunk of a
	// connection, before a state is attached.
	EXPECT_EQ(feed_chunk(client.get(), "\n"), 0);
	EXPECT_EQ(fakehost::queued(client.get()), response101(SAMPLE_ACCEPT));
	EXPECT_EQ(websocket_client_state(client.get())->pending, nullptr);
}

TEST(HandshakeAssembly, CarriesAPartialHeaderLineWhole)
{
	load_module();
	ClientPtr client = connect_client(Connection{});
	EXPECT_EQ(feed_chunk(client.get(), "GET /chat HTTP/1.1\r\nSec-WebSocket-Ke"), 0);
	// The carried text is the raw start of the line, even though the cut falls inside the header's
	// name. The next chunk is joined to it before the tokenizing, which gives the whole
	// "Sec-WebSocket-Key".
	EXPECT_EQ(text_of(websocket_client_state(client.get())->pending), Text("Sec-WebSocket-Ke"));
	EXPECT_EQ(feed_chunk(client.get(), "y: " + SAMPLE_KEY + "\r\nHost: a\r\n"), 0);
	WebSocketClientState *ws = websocket_client_state(client.get());
	EXPECT_EQ(text_of(ws->key), Text(SAMPLE_KEY));
	// Empty and not null: the last line was complete, but the blank line is still to come.
	EXPECT_EQ(text_of(ws->pending), Text(""));
}

TEST(HandshakeAssembly, LineGrowingPastTheLimitKillsWithOversizedLine)
{
	load_module();
	ClientPtr client = connect_client(Connection{});
	const std::string a1000(1000, 'a');
	// Carries 1003 bytes, "X: " and 1000 letters. The next read makes it 2003, and the third would
	// make it 3003 but is cut at 2047, so 956 letters are lost without an error.
	EXPECT_EQ(feed_chunk(client.get(), "GET /chat HTTP/1.1\r\nX: " + a1000), 0);
	EXPECT_EQ(feed_chunk(client.get(), a1000), 0);
	EXPECT_EQ(feed_chunk(client.get(), a1000), 0);
	// The carried line is now "X: " and 2044 letters: 2047 bytes, and the rest of the last read was dropped.
	EXPECT_EQ(text_of(websocket_client_state(client.get())->pending), Text("X: " + std::string(2044, 'a')));
	EXPECT_TRUE(recorder().kills.empty());
	// The kill comes one read after the line reached the limit, when there is no room left to add
	// even these two bytes. The CR LF that would have ended the line does not save it.
	EXPECT_EQ(feed_chunk(client.get(), "\r\n"), -1);
	ASSERT_EQ(recorder().kills.size(), 1u);
	EXPECT_EQ(recorder().kills[0].client, client.get());
	EXPECT_EQ(recorder().kills[0].reason, "Oversized line");
}

TEST(HandshakeAssembly, EmptyChunkKillsWithOversizedLine)
{
	load_module();
	ClientPtr client = connect_client(Connection{});
	begin_handshake(client.get());
	// An empty read during the handshake ends in the same kill as a full line, although the
	// carried text here is empty.
	EXPECT_EQ(feed_chunk(client.get(), ""), -1);
	ASSERT_EQ(recorder().kills.size(), 1u);
	EXPECT_EQ(recorder().kills[0].reason, "Oversized line");
}

TEST(HandshakeAssembly, AcceptedButDeadClientIsNotAnswered)
{
	// The request is valid and comes from the trusted proxy, so the kill inside the handler is the
	// sole reason for leaving it without an answer.
	load_module();
	ClientPtr client = connect_client(Connection{WEBSOCKET_TYPE_TEXT, "127.0.0.1", "127.0.0.1"});
	fakehost::add_ip_change_recorder();
	// An IP-change handler may kill the client, for instance for a ban on its real address.
	HookAddMain(nullptr, HOOKTYPE_IP_CHANGE, 1,
	            hook_function(+[](Client *c, const char *) { return dead_socket(c, "Banned"); }), nullptr, nullptr,
	            nullptr);
	// The handler runs while the Forwarded header is being applied, before the response. The kill
	// must therefore stop the handshake, with nothing queued and handshake_done still 0.
	EXPECT_EQ(feed_chunk(client.get(), request({"Sec-WebSocket-Key: " + SAMPLE_KEY, "Forwarded: for=192.0.2.7"})),
	          -1);
	EXPECT_EQ(fakehost::queued(client.get()), "");
	EXPECT_EQ(websocket_client_state(client.get())->handshake_done, 0);
}

TEST(HandshakeAssembly, ResponseWhoseWriteFailsEndsTheChunk)
{
	load_module();
	ClientPtr client = connect_client(Connection{});
	// Kills the client in the middle of sending, as a failed write on the socket would.
	recorder().on_send_queued = [](Client *c) { dead_socket(c, "Write error: Broken pipe"); };
	EXPECT_EQ(feed_chunk(client.get(), request({"Sec-WebSocket-Key: " + SAMPLE_KEY})), -1);
	EXPECT_EQ(recorder().kills.size(), 1u);
	// The response was built and the handshake counted as done before the failure showed. The
	// chunk must still report -1, so that the caller stops using the client, and the client must
	// not be killed a second time.
	EXPECT_EQ(websocket_client_state(client.get())->handshake_done, 1);
}

TEST(HandshakeResponse, ExactBytes)
{
	struct Case {
		const char *name;
		std::string key;
		const char *protocol;
		std::string expected;
	};
	// The GUID has 36 bytes, so a key of 475 fills the 511 bytes exactly. With 476 the last byte
	// of the GUID is cut, and with 500 just its first 11 bytes are hashed. The lengths on both
	// sides of the limit pin the cut to the byte.
	const Case cases[] = {
	    {"RFC 6455 sample key, no subprotocol", SAMPLE_KEY, nullptr,
	     "HTTP/1.1 101 Switching Protocols\r\n"
	     "Upgrade: websocket\r\n"
	     "Connection: Upgrade\r\n"
	     "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
	     "\r\n"},
	    {"with the text subprotocol", SAMPLE_KEY, "text.ircv3.net",
	     "HTTP/1.1 101 Switching Protocols\r\n"
	     "Upgrade: websocket\r\n"
	     "Connection: Upgrade\r\n"
	     "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
	     "Sec-WebSocket-Protocol: text.ircv3.net\r\n"
	     "\r\n"},
	    {"with the binary subprotocol", OTHER_KEY, "binary.ircv3.net",
	     "HTTP/1.1 101 Switching Protocols\r\n"
	     "Upgrade: websocket\r\n"
	     "Connection: Upgrade\r\n"
	     "Sec-WebSocket-Accept: HSmrc0sMlYUkAGmm5OPpG2HaGWk=\r\n"
	     "Sec-WebSocket-Protocol: binary.ircv3.net\r\n"
	     "\r\n"},
	    // 475 key bytes still leave the whole GUID within 511 bytes; 476 and more cut it.
	    {"475-byte key", std::string(475, 'k'), nullptr, response101("zFs7Gvkrsj3VF37ECB3viAgHWb4=")},
	    {"476-byte key", std::string(476, 'k'), nullptr, response101("7YI0DwPcUdvu69niQ8k+Yk1IroE=")},
	    {"500-byte key: only 511 bytes hashed", std::string(500, 'k'), nullptr,
	     response101("2w78024PA2MpVlHcLv9gBMsdJuY=")},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		ClientPtr client = connect_client(Connection{});
		// Fills the state directly, so the response is built without any check of the key. That is
		// how keys far longer than a real client's reach it.
		WebSocketClientState *ws = begin_handshake(client.get());
		ws->key = our_strdup(c.key.c_str());
		if (c.protocol)
			ws->protocol = our_strdup(c.protocol);
		// Drops what connecting and the request line recorded, so the list compared below holds
		// the calls of the response alone.
		recorder().calls.clear();
		EXPECT_EQ(websocket_handshake_send_response(client.get()), 0);
		EXPECT_EQ(fakehost::queued(client.get()), c.expected);
		EXPECT_EQ(ws->handshake_done, 1);
		// The whole response goes into the queue in one piece and is then sent at once, without
		// waiting for the host to flush the queue.
		EXPECT_EQ(recorder().calls, (std::vector<std::string>{"dbuf_put", "send_queued"}));
		EXPECT_EQ(text_of(ws->key), Text(c.key));
		EXPECT_EQ(text_of(ws->protocol), text_of(c.protocol));
	}
	// 34 bytes of status line, 20 and 21 of the two upgrade lines, 52 of the accept line and 2 of
	// the blank line. A changed space or line end in the expected text shows up here.
	EXPECT_EQ(cases[0].expected.size(), 129u);
}

TEST(HandshakeValidation, NegotiatesTheSubprotocol)
{
	struct Case {
		const char *name;
		int listener_type;
		int allow_text;
		// Null stands for a request without the header, while "" stands for a header with an empty
		// value.
		const char *offer;
		int type;
		// What must be left in the state: the one token chosen from the offer, or null if none was
		// acceptable. The raw offer must not stay, since the response would echo it.
		const char *protocol;
	};
	const int B = WEBSOCKET_TYPE_BINARY;
	const int T = WEBSOCKET_TYPE_TEXT;
	// The first acceptable token in the client's order wins, whatever the listener's own type.
	// Blanks before a token are skipped but those behind it belong to it: "binary.ircv3.net ,
	// text.ircv3.net" has a first token ending in a space, which matches nothing, so text is
	// chosen. A disallowed text token is passed over like an unknown one.
	const Case cases[] = {
	    {"no offer keeps a text listener's type", T, 1, nullptr, T, nullptr},
	    {"no offer keeps a binary listener's type", B, 1, nullptr, B, nullptr},
	    {"binary offered on a text listener", T, 1, "binary.ircv3.net", B, "binary.ircv3.net"},
	    {"text offered on a binary listener", B, 1, "text.ircv3.net", T, "text.ircv3.net"},
	    {"text not allowed", B, 0, "text.ircv3.net", B, nullptr},
	    {"text not allowed on a text listener", T, 0, "text.ircv3.net", T, nullptr},
	    {"client order: text first", B, 1, "text.ircv3.net, binary.ircv3.net", T, "text.ircv3.net"},
	    {"client order: text first but not allowed", T, 0, "text.ircv3.net, binary.ircv3.net", B,
	     "binary.ircv3.net"},
	    {"client order: binary first", T, 1, "binary.ircv3.net,text.ircv3.net", B, "binary.ircv3.net"},
	    {"unknown token first", T, 1, "chat, binary.ircv3.net", B, "binary.ircv3.net"},
	    {"leading spaces skipped", T, 1, "chat,    binary.ircv3.net", B, "binary.ircv3.net"},
	    {"leading tab skipped", T, 1, "\tbinary.ircv3.net", B, "binary.ircv3.net"},
	    {"trailing space spoils a token", T, 1, "binary.ircv3.net , text.ircv3.net", T, "text.ircv3.net"},
	    {"trailing space alone", T, 1, "binary.ircv3.net ", T, nullptr},
	    {"letter case matters", B, 1, "Binary.ircv3.net, TEXT.IRCV3.NET", B, nullptr},
	    {"empty offer", B, 1, "", B, nullptr},
	    {"commas only", T, 1, ",,,", T, nullptr},
	    {"only unknown tokens", B, 1, "chat, superchat", B, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		// A module-wide setting and not one of the client. It is set after load_module and before
		// the check that reads it.
		allow_text_protocol = c.allow_text;
		ClientPtr client = connect_client(Connection{c.listener_type});
		WebSocketClientState *ws = begin_handshake(client.get());
		ws->key = our_strdup(SAMPLE_KEY.c_str());
		if (c.offer)
			ws->protocol = our_strdup(c.offer);
		// An offer without an acceptable token is no reason to refuse the client: the check
		// succeeds and the connection goes on with the listener's type.
		EXPECT_EQ(websocket_handshake_valid(client.get()), 1);
		EXPECT_EQ(ws->type, c.type);
		EXPECT_EQ(text_of(ws->protocol), text_of(c.protocol));
		EXPECT_TRUE(recorder().kills.empty());
	}
	// Later tests in this program expect the text subprotocol to be allowed, and the last rows
	// need not leave it that way if the table is changed.
	allow_text_protocol = 1;
}

TEST(HandshakeValidation, RequestWithoutKeyIsRefusedAfterTheRedirector)
{
	struct Case {
		const char *name;
		bool webredir_loaded;
		std::vector<std::string> calls;
	};
	// The expected order matters: the redirector has to get its GET command while the client is
	// still alive, and the kill comes after it. The client is killed in both cases, as the
	// redirect does not replace the refusal.
	const Case cases[] = {
	    {"webredir loaded", true, {"is_module_loaded", "do_cmd", "dead_socket"}},
	    {"webredir not loaded", false, {"is_module_loaded", "dead_socket"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		if (c.webredir_loaded)
			recorder().loaded_modules = {"webredir"};
		ClientPtr client = connect_client(Connection{});
		WebSocketClientState *ws = begin_handshake(client.get());
		ws->protocol = our_strdup("binary.ircv3.net");
		recorder().calls.clear();
		EXPECT_EQ(websocket_handshake_valid(client.get()), 0);
		EXPECT_EQ(recorder().calls, c.calls);
		EXPECT_EQ(recorder().modules_asked, std::vector<std::string>{"webredir"});
		if (c.webredir_loaded) {
			// ASSERT and not EXPECT, because the next line reads the first element and would go
			// out of bounds on an empty list.
			ASSERT_EQ(recorder().commands.size(), 1u);
			const fakehost::Command &cmd = recorder().commands[0];
			EXPECT_EQ(cmd.client, client.get());
			EXPECT_EQ(cmd.mtags, nullptr);
			EXPECT_EQ(cmd.cmd, "GET");
			// A count of 1 covers parv[0] alone, and both entries are null, so the command gets no
			// parameters and a closing null.
			EXPECT_EQ(cmd.parc, 1);
			EXPECT_EQ(cmd.parv, (std::vector<const char *>{nullptr, nullptr}));
		}
		ASSERT_EQ(recorder().kills.size(), 1u);
		EXPECT_EQ(recorder().kills[0].reason, "Invalid WebSocket request");
		// The offer is still in the state and the type is still the listener's, though binary was
		// offered: the refusal comes before the negotiation.
		EXPECT_EQ(text_of(ws->protocol), Text("binary.ircv3.net"));
		EXPECT_EQ(ws->type, WEBSOCKET_TYPE_TEXT);
	}
}

TEST(ForwardedHeader, ParsesAddressAndScheme)
{
	struct Case {
		const char *name;
		std::string header;
		std::string ip;
		int secure;
	};
	// The last for and the last known scheme win, also across comma-separated elements, so a
	// scheme given in one element holds for an address in the next. An unknown scheme leaves the
	// earlier one, while http clears https. Quotes are removed and protect separators inside them;
	// brackets and ports stay in the value, to be refused later as no address. Values are cut at
	// 48 bytes, and an over-long name must not pass for the "for" at its end.
	const Case cases[] = {
	    {"address", "for=192.0.2.7", "192.0.2.7", 0},
	    {"address and https", "for=192.0.2.7;proto=https", "192.0.2.7", 1},
	    {"capital letters", "FOR=192.0.2.7;PROTO=HTTPS", "192.0.2.7", 1},
	    {"scheme alone", "proto=https", "", 1},
	    {"space after the equals sign ends the pair", "for= 192.0.2.7", "", 0},
	    {"quoted address", "for=\"192.0.2.7\"", "192.0.2.7", 0},
	    {"the last for wins across elements", "for=192.0.2.7, for=198.51.100.9", "198.51.100.9", 0},
	    {"scheme carries across elements", "for=192.0.2.7;proto=https, for=198.51.100.9", "198.51.100.9", 1},
	    {"bracketed IPv6 keeps its brackets", "for=\"[2001:db8::1]\"", "[2001:db8::1]", 0},
	    {"bracketed IPv6 with port", "for=\"[2001:db8::1]:4711\"", "[2001:db8::1]:4711", 0},
	    {"bare IPv6", "for=2001:db8::1", "2001:db8::1", 0},
	    {"quoted bare IPv6", "for=\"2001:db8::1\"", "2001:db8::1", 0},
	    {"IPv4 with port", "for=192.0.2.7:4711", "192.0.2.7:4711", 0},
	    {"60-byte value keeps 48", "for=" + std::string(60, '1'), std::string(48, '1'), 0},
	    {"a later unknown scheme changes nothing", "proto=https;proto=ftp", "", 1},
	    {"a later http clears https", "proto=https;proto=http", "", 0},
	    {"empty text", "", "", 0},
	    {"separators inside quotes belong to the value", "for=\"192.0.2.7;x, y\"", "192.0.2.7;x, y", 0},
	    {"unterminated quotes drop the pair", "for=\"192.0.2.7", "", 0},
	    {"name without value", "for", "", 0},
	    {"an unfinished later name keeps the earlier for", "for=192.0.2.7;for", "192.0.2.7", 0},
	    {"equals sign inside a value", "for=a=b", "a=b", 0},
	    {"a quote inside a name spoils it", "fo\"r=192.0.2.7", "", 0},
	    {"over-long name is not for", std::string(25, 'x') + "for=192.0.2.7", "", 0},
	    {"tab is an ordinary byte", "for=\t192.0.2.7", "\t192.0.2.7", 0},
	    {"RFC 7239 example", "for=192.0.2.60;proto=http;by=203.0.113.43", "192.0.2.60", 0},
	    {"other names ignored", "by=203.0.113.43;host=example.org;for=192.0.2.7", "192.0.2.7", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Parses a header with an address and https first and drops the result. If the parser kept
		// anything from one call to the next, rows that expect an empty address or secure 0 would
		// fail.
		websocket_parse_forwarded_header("for=203.0.113.1;proto=https");
		ForwardedInfo *info = websocket_parse_forwarded_header(c.header.c_str());
		EXPECT_EQ(std::string(info->ip), c.ip);
		EXPECT_EQ(info->secure, c.secure);
	}
}

TEST(ForwardedHeader, ComparesAddresses)
{
	struct Case {
		const char *proxy;
		const char *client;
		int expected;
	};
	// IPv6 addresses are compared by value, so different spellings of one address are equal. An
	// IPv4 address and its IPv6-mapped form are not. A text that is no address matches nothing,
	// not even itself, so an empty proxy setting can't match a client with an empty address.
	const Case cases[] = {
	    {"192.0.2.1", "192.0.2.1", 1},
	    {"192.0.2.1", "192.0.2.2", 0},
	    {"192.0.2.1", "::ffff:192.0.2.1", 0},
	    {"::ffff:192.0.2.1", "192.0.2.1", 0},
	    {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 1},
	    {"2001:db8:0:0::1", "2001:db8::1", 1},
	    {"2001:DB8::1", "2001:db8:0:0:0:0:0:1", 1},
	    {"2001:db8::1", "2001:db8::2", 0},
	    {"2001:db8::1", "2001:db9::1", 0},
	    {"::1", "127.0.0.1", 0},
	    {"127.0.0.1", "::1", 0},
	    {"192.0.2.1", "", 0},
	    {"", "", 0},
	    {"localhost", "localhost", 0},
	    {"2001:db8::1", "not an address", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.proxy << " vs " << c.client);
		EXPECT_EQ(websocket_ip_compare(c.proxy, c.client), c.expected);
	}
}

namespace
{

// Three distinct objects that serve as pointer values. Their contents are never filled in; the
// tests just compare addresses to see which lookup result ended up in the client or was released.
struct hostent earlier_lookup;
struct hostent immediate_answer;
struct hostent stored_during_call;

/* A connection from ip on a listener trusting forward, at the end of a handshake with this Forwarded value. */
ClientPtr proxied_client(const char *forward, const char *ip, const char *header)
{
	load_module();
	fakehost::add_ip_change_recorder();
	ClientPtr client = connect_client(Connection{WEBSOCKET_TYPE_TEXT, ip, forward});
	WebSocketClientState *ws = begin_handshake(client.get());
	ws->forwarded = our_strdup(header);
	// Leaves the list empty, so that it will hold just the host calls of the Forwarded step
	// itself.
	recorder().calls.clear();
	return client;
}

} // namespace

TEST(ForwardedStep, RefusesUntrustedConnectionsAndUnusableAddresses)
{
	struct Case {
		const char *name;
		const char *forward;
		const char *ip;
		const char *header;
		const char *event;
		const char *message;
		const char *reason;
	};
	const char *UNAUTHORIZED = "UNAUTHORIZED_FORWARDED_HEADER";
	const char *INVALID = "INVALID_FORWARDED_IP";
	// The sender is checked before the address: the first four rows carry a good address and are
	// still refused for where they come from. The rest come from the trusted proxy but hold no
	// plain IP address. The mapped row shows that a proxy reached over an IPv6 socket has to be
	// configured in that form.
	const Case cases[] = {
	    {"listener without proxy", nullptr, "127.0.0.1", "for=192.0.2.7", UNAUTHORIZED,
	     "Received unauthorized Forwarded header from 127.0.0.1", "Forwarded: no access"},
	    {"empty proxy address", "", "127.0.0.1", "for=192.0.2.7", UNAUTHORIZED,
	     "Received unauthorized Forwarded header from 127.0.0.1", "Forwarded: no access"},
	    {"another address", "127.0.0.1", "192.0.2.99", "for=192.0.2.7", UNAUTHORIZED,
	     "Received unauthorized Forwarded header from 192.0.2.99", "Forwarded: no access"},
	    {"the proxy's address mapped to IPv6", "127.0.0.1", "::ffff:127.0.0.1", "for=192.0.2.7", UNAUTHORIZED,
	     "Received unauthorized Forwarded header from ::ffff:127.0.0.1", "Forwarded: no access"},
	    {"no for pair", "127.0.0.1", "127.0.0.1", "proto=https", INVALID,
	     "Received invalid IP in Forwarded header from 127.0.0.1", "Forwarded: invalid IP"},
	    {"space after for=", "127.0.0.1", "127.0.0.1", "for= 192.0.2.7", INVALID,
	     "Received invalid IP in Forwarded header from 127.0.0.1", "Forwarded: invalid IP"},
	    {"bracketed IPv6", "::1", "::1", "for=\"[2001:db8::1]\"", INVALID,
	     "Received invalid IP in Forwarded header from ::1", "Forwarded: invalid IP"},
	    {"IPv4 with port", "127.0.0.1", "127.0.0.1", "for=\"192.0.2.7:4711\"", INVALID,
	     "Received invalid IP in Forwarded header from 127.0.0.1", "Forwarded: invalid IP"},
	    {"a name, not an address", "127.0.0.1", "127.0.0.1", "for=_hidden", INVALID,
	     "Received invalid IP in Forwarded header from 127.0.0.1", "Forwarded: invalid IP"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ClientPtr client = proxied_client(c.forward, c.ip, c.header);
		// Gives the client an earlier lookup result and a pending flag, so the checks below can
		// show that a refusal leaves both as they were.
		client->local->host_lookup = &earlier_lookup;
		client->flags |= CLIENT_FLAG_DNS_PENDING;

		EXPECT_EQ(websocket_handle_forwarded(client.get()), 0);
		// The event is logged before the client is killed, and no DNS call may appear, as a
		// refused header must not start a lookup.
		EXPECT_EQ(recorder().calls, (std::vector<std::string>{"do_quorvane_log", "dead_socket"}));
		ASSERT_EQ(recorder().logs.size(), 1u);
		const fakehost::LogEvent &log = recorder().logs[0];
		EXPECT_EQ(log.level, 3000);
		EXPECT_EQ(log.subsystem, "websocket");
		EXPECT_EQ(log.event, c.event);
		EXPECT_EQ(log.client, client.get());
		// The message names the connecting address and not the one claimed in the header, which
		// may be unusable or made up.
		EXPECT_EQ(log.message, c.message);
		ASSERT_EQ(log.items.size(), 1u);
		EXPECT_EQ(log.items[0].name, "ip");
		EXPECT_FALSE(log.items[0].is_integer);
		ASSERT_EQ(recorder().kills.size(), 1u);
		EXPECT_EQ(recorder().kills[0].reason, c.reason);

		// A refusal changes nothing but the client's life: the address in both places, the lookup,
		// the pending flag and secure keep their values, and no IP-change handler runs.
		EXPECT_STREQ(client->ip, c.ip);
		EXPECT_STREQ(client->local->address_text, c.ip);
		EXPECT_EQ(client->local->host_lookup, &earlier_lookup);
		EXPECT_TRUE(client->flags & CLIENT_FLAG_DNS_PENDING);
		EXPECT_EQ(websocket_client_state(client.get())->secure, 0);
		EXPECT_TRUE(recorder().ip_changes.empty());
	}
}

TEST(ForwardedStep, GivesTheClientItsForwardedAddress)
{
	struct Case {
		const char *name;
		const char *forward;
		const char *ip;
		const char *header;
		const char *new_ip;
		int secure;
	};
	// The proxy's address is compared by value, so one written out in full matches "::1". The
	// family of the forwarded address need not be that of the proxy.
	const Case cases[] = {
	    {"IPv4, no scheme", "127.0.0.1", "127.0.0.1", "for=192.0.2.7", "192.0.2.7", 0},
	    {"IPv4 over https", "127.0.0.1", "127.0.0.1", "for=192.0.2.7;proto=https", "192.0.2.7", 1},
	    {"IPv4 over http", "127.0.0.1", "127.0.0.1", "for=192.0.2.7;proto=http", "192.0.2.7", 0},
	    {"IPv6 client, IPv6 proxy", "::1", "::1", "for=2001:db8::1;proto=https", "2001:db8::1", 1},
	    {"proxy address written out in full", "0:0:0:0:0:0:0:1", "::1", "for=\"2001:db8::1\"", "2001:db8::1", 0},
	    {"IPv4 client through an IPv6 proxy", "2001:db8::10", "2001:db8::10", "for=192.0.2.7", "192.0.2.7", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ClientPtr client = proxied_client(c.forward, c.ip, c.header);
		EXPECT_EQ(websocket_handle_forwarded(client.get()), 1);
		EXPECT_STREQ(client->ip, c.new_ip);
		// The address is held twice, in the client and in its local part, and both must change
		// together.
		EXPECT_STREQ(client->local->address_text, c.new_ip);
		EXPECT_EQ(websocket_client_state(client.get())->secure, c.secure);
		ASSERT_EQ(recorder().ip_changes.size(), 1u);
		EXPECT_EQ(recorder().ip_changes[0].client, client.get());
		// The handlers get the old address as an argument because the client already carries the
		// new one when they run.
		EXPECT_EQ(recorder().ip_changes[0].old_ip, c.ip);
		EXPECT_TRUE(recorder().kills.empty());
		EXPECT_TRUE(recorder().logs.empty());
	}
}

TEST(ForwardedStep, RestartsTheReverseLookup)
{
	struct Case {
		const char *name;
		int dns_disabled;
		struct hostent *lookup_before;
		bool pending_before;
		struct hostent *answer;
		struct hostent *fill_during_call;
		std::vector<std::string> calls;
		struct hostent *lookup_after;
		bool pending_after;
	};
	// The order of the host calls: an earlier result is released if there is one, then the
	// client's open request is withdrawn, and a new lookup starts last. Withdrawal goes by client,
	// so after the start it would hit the new request too.
	const std::vector<std::string> restart = {"quorvanedns_delreq_bycptr", "quorvanedns_doclient"};
	const std::vector<std::string> release_and_restart = {"quorvane_free_hostent", "quorvanedns_delreq_bycptr",
	                                                      "quorvanedns_doclient"};
	// Pending must be set while the new lookup runs and clear once a result is there, even if it
	// was set before. If the call stores a result in the client itself, that one wins over the
	// returned answer. With lookups disabled, the old result is still released, since it belongs
	// to the old address, but the flag is left as it was.
	const Case cases[] = {
	    {"lookup goes on", 0, nullptr, false, nullptr, nullptr, restart, nullptr, true},
	    {"earlier result released, lookup goes on", 0, &earlier_lookup, false, nullptr, nullptr,
	     release_and_restart, nullptr, true},
	    {"answer at once clears pending", 0, nullptr, true, &immediate_answer, nullptr, restart, &immediate_answer,
	     false},
	    {"answer stored during the call stays", 0, nullptr, false, &immediate_answer, &stored_during_call, restart,
	     &stored_during_call, false},
	    {"lookups disabled still release the earlier result",
	     1,
	     &earlier_lookup,
	     true,
	     nullptr,
	     nullptr,
	     {"quorvane_free_hostent"},
	     nullptr,
	     true},
	    {"lookups disabled leave pending clear", 1, nullptr, false, &immediate_answer, nullptr, {}, nullptr, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ClientPtr client = proxied_client("127.0.0.1", "127.0.0.1", "for=192.0.2.7");
		iConf.dns_lookups_disabled = c.dns_disabled;
		client->local->host_lookup = c.lookup_before;
		if (c.pending_before)
			client->flags |= CLIENT_FLAG_DNS_PENDING;
		recorder().dns_answer = c.answer;
		// Makes the fake resolver store this result in the client before its call returns, as a
		// lookup answered from within the call would.
		recorder().dns_fill_during_call = c.fill_during_call;

		EXPECT_EQ(websocket_handle_forwarded(client.get()), 1);
		EXPECT_EQ(recorder().calls, c.calls);
		// Exactly one release is expected, and of the earlier result. A second entry would mean a
		// double free or the loss of the new answer.
		if (c.lookup_before)
			EXPECT_EQ(recorder().hostents_freed, std::vector<struct hostent *>{c.lookup_before});
		else
			EXPECT_TRUE(recorder().hostents_freed.empty());
		EXPECT_EQ(client->local->host_lookup, c.lookup_after);
		EXPECT_EQ((client->flags & CLIENT_FLAG_DNS_PENDING) != 0, c.pending_after);
		EXPECT_FALSE(client->flags & CLIENT_FLAG_DEAD);
		client->local->host_lookup = nullptr;
	}
}

TEST(ForwardedStep, RunsEveryIpChangeHandlerInListOrderAfterTheChange)
{
	// Static, because the handlers are plain function pointers: a lambda that captured a local
	// could not be converted to one. It therefore outlives the test run and is cleared below.
	static std::vector<std::string> seen;
	seen.clear();
	ClientPtr client = proxied_client("127.0.0.1", "127.0.0.1", "for=192.0.2.7");
	// Registered first but with the higher number, so it has to run after the handler with -10.
	// This shows that the handlers run by priority and not by order of registration.
	HookAddMain(nullptr, HOOKTYPE_IP_CHANGE, 10, hook_function(+[](Client *c, const char *old_ip) {
		            // Records both copies of the address at the time of the call, which proves
		            // that both were updated before the handlers ran.
		            seen.push_back(std::string("late ") + old_ip + " -> " + c->ip + " " +
		                           c->local->address_text);
		            return 0;
	            }),
	            nullptr, nullptr, nullptr);
	HookAddMain(nullptr, HOOKTYPE_IP_CHANGE, -10, hook_function(+[](Client *c, const char *old_ip) {
		            seen.push_back(std::string("early ") + old_ip + " -> " + c->ip);
		            return 0;
	            }),
	            nullptr, nullptr, nullptr);
	EXPECT_EQ(websocket_handle_forwarded(client.get()), 1);
	EXPECT_EQ(seen,
	          (std::vector<std::string>{"early 127.0.0.1 -> 192.0.2.7", "late 127.0.0.1 -> 192.0.2.7 192.0.2.7"}));
	EXPECT_EQ(recorder().ip_changes.size(), 1u);
}

TEST(ForwardedStep, StopsAtTheFirstHostCallThatEndsTheClient)
{
	// Shared by the handlers of both cases, so it is cleared at the start of each.
	static std::vector<std::string> seen;
	struct Case {
		const char *name;
		bool dns_ends;     /* the lookup's answer at hand ends the client */
		bool handler_ends; /* the first IP-change handler ends it */
		std::vector<std::string> seen;
	};
	const std::vector<Case> cases = {
	    {"answer at hand ends the client", true, false, {}},
	    {"first handler ends the client", false, true, {"first"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		seen.clear();
		load_module();
		ClientPtr client = connect_client(Connection{WEBSOCKET_TYPE_TEXT, "127.0.0.1", "127.0.0.1"});
		begin_handshake(client.get())->forwarded = our_strdup("for=192.0.2.7");
		// Ends the client while the new lookup is being started, before any IP-change handler has
		// run. Neither handler may then be called, so the expected list is empty.
		if (c.dns_ends)
			recorder().on_dns_start = [](Client *who) { dead_socket(who, "Banned"); };
		HookAddMain(nullptr, HOOKTYPE_IP_CHANGE, 1,
		            c.handler_ends ? hook_function(+[](Client *who, const char *) {
			            seen.push_back("first");
			            return dead_socket(who, "Banned");
		            })
		                           : hook_function(+[](Client *, const char *) {
			                             seen.push_back("first");
			                             return 0;
		                             }),
		            nullptr, nullptr, nullptr);
		// Comes second in the list and must not run in either case, because the client is already
		// dead by then.
		HookAddMain(nullptr, HOOKTYPE_IP_CHANGE, 2, hook_function(+[](Client *, const char *) {
			            seen.push_back("second");
			            return 0;
		            }),
		            nullptr, nullptr, nullptr);
		// The result is 0, as for a refused header, so a caller needs one check to know that it
		// must not go on with the client.
		EXPECT_EQ(websocket_handle_forwarded(client.get()), 0);
		EXPECT_EQ(seen, c.seen);
		// One kill means that the step noticed the dead client and did not end it again.
		EXPECT_EQ(recorder().kills.size(), 1u);
	}
}

TEST(ForwardedStep, SecureConnectKeepsTheSecureModeOnlyWhenTheProxySaidHttps)
{
	struct Case {
		const char *name;
		bool has_state;
		const char *forwarded;
		int secure;
		long modes_before;
		long modes_after;
	};
	// A mode bit besides the secure one. It shows that the step clears the secure bit alone and
	// leaves the rest of the user's modes.
	const long OTHER_MODE = 0x1;
	// The mode is removed when a Forwarded header is present and secure is 0, which covers both
	// http and a missing scheme. Without the header or without a WebSocket state the proxy said
	// nothing about the client's side, so the mode stays as the host set it.
	const Case cases[] = {
	    {"proxy reported http", true, "for=192.0.2.7;proto=http", 0, UMODE_SECURE | OTHER_MODE, OTHER_MODE},
	    {"proxy reported no scheme", true, "for=192.0.2.7", 0, UMODE_SECURE, 0},
	    {"proxy reported https", true, "for=192.0.2.7;proto=https", 1, UMODE_SECURE | OTHER_MODE,
	     UMODE_SECURE | OTHER_MODE},
	    {"no secure mode to remove", true, "for=192.0.2.7", 0, OTHER_MODE, OTHER_MODE},
	    {"no Forwarded header", true, nullptr, 0, UMODE_SECURE, UMODE_SECURE},
	    {"no WebSocket state", false, nullptr, 0, UMODE_SECURE, UMODE_SECURE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		load_module();
		ClientPtr client = connect_client(Connection{});
		if (c.has_state) {
			WebSocketClientState *ws = begin_handshake(client.get());
			if (c.forwarded)
				ws->forwarded = our_strdup(c.forwarded);
			// Set by hand to the value that websocket_handle_forwarded would have stored for this
			// header, as the header itself is not parsed here.
			ws->secure = c.secure;
		}
		client->user_modes = c.modes_before;
		EXPECT_EQ(websocket_secure_connect(client.get()), 0);
		EXPECT_EQ(client->user_modes, c.modes_after);
	}
}
