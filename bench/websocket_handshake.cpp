// Benchmarks of the opening handshake: a browser's whole request to the queued 101, beside the accept hash.
#include "bench/paired.h"
#include "tests/fakehost/fakehost.h"
#include "websocket/websocket.h"

#include <benchmark/benchmark.h>

#include <string.h>

#include <string>
#include <vector>

namespace
{

// A browser's whole handshake is to cost at most this many times the SHA-1 and Base64 of its accept value.
constexpr double HANDSHAKE_TARGET = 3.0;

// Clients are made and released outside the timed region in batches of this many handshakes.
constexpr benchmark::IterationCount CLIENTS_PER_BATCH = 512;

const char *const KEY_AND_GUID = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Chromium 120 opening a WebSocket to an IRC listener with the two IRCv3 subprotocols, as one read.
const std::string CHROMIUM_REQUEST =
    "GET / HTTP/1.1\r\n"
    "Host: irc.example.org:8097\r\n"
    "Connection: Upgrade\r\n"
    "Pragma: no-cache\r\n"
    "Cache-Control: no-cache\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36\r\n"
    "Upgrade: websocket\r\n"
    "Origin: https://irc.example.org\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
    "Sec-WebSocket-Protocol: text.ircv3.net, binary.ircv3.net\r\n"
    "\r\n";

const std::string EXPECTED_RESPONSE = "HTTP/1.1 101 Switching Protocols\r\n"
                                      "Upgrade: websocket\r\n"
                                      "Connection: Upgrade\r\n"
                                      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                                      "Sec-WebSocket-Protocol: text.ircv3.net\r\n"
                                      "\r\n";

void load_module()
{
	fakehost::reset();
	allow_text_protocol = 1;
	ModuleInfo modinfo{sizeof(ModuleInfo), 1, nullptr};
	Mod_Init(&modinfo);
	Mod_Load(&modinfo);
}

void BM_BrowserHandshake(benchmark::State &state)
{
	load_module();
	std::vector<fakehost::ClientPtr> clients;
	while (state.KeepRunningBatch(CLIENTS_PER_BATCH)) {
		state.PauseTiming();
		clients.clear();
		fakehost::clear_records();
		for (benchmark::IterationCount i = 0; i < CLIENTS_PER_BATCH; i++)
			clients.push_back(fakehost::make_client(WEBSOCKET_TYPE_BINARY, "192.0.2.1"));
		state.ResumeTiming();

		for (auto &client : clients) {
			int length = static_cast<int>(CHROMIUM_REQUEST.size());
			benchmark::DoNotOptimize(websocket_packet_in(client.get(), CHROMIUM_REQUEST.data(), &length));
		}
	}
	if (fakehost::queued(clients.back().get()) != EXPECTED_RESPONSE)
		state.SkipWithError("the handshake was not answered with the expected 101");
	clients.clear();
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(CHROMIUM_REQUEST.size()));
}
BENCHMARK(BM_BrowserHandshake);

void BM_AcceptValueOnly(benchmark::State &state)
{
	const size_t length = strlen(KEY_AND_GUID);
	unsigned char digest[20];
	char accept[64];
	for (auto _ : state) {
		sha1hash_binary(digest, KEY_AND_GUID, length);
		b64_encode(digest, sizeof digest, accept, sizeof accept);
		benchmark::DoNotOptimize(accept);
		benchmark::ClobberMemory();
	}
	if (strcmp(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") != 0)
		state.SkipWithError("wrong accept value");
}
BENCHMARK(BM_AcceptValueOnly);

/* The whole handshake of a fresh client beside the accept value alone, timed in turns in one run. */
void BM_HandshakeVsAcceptValue(benchmark::State &state)
{
	load_module();
	std::vector<fakehost::ClientPtr> clients;
	const size_t length = strlen(KEY_AND_GUID);
	unsigned char digest[20];
	char accept[64];
	bench::paired(
	    state, HANDSHAKE_TARGET,
	    [&] {
		    clients.clear();
		    fakehost::clear_records();
		    for (int64_t i = 0; i < bench::PAIRED_BLOCK; i++)
			    clients.push_back(fakehost::make_client(WEBSOCKET_TYPE_BINARY, "192.0.2.1"));
	    },
	    [&](int64_t i) {
		    int request_length = static_cast<int>(CHROMIUM_REQUEST.size());
		    benchmark::DoNotOptimize(websocket_packet_in(clients[static_cast<size_t>(i)].get(),
		                                                 CHROMIUM_REQUEST.data(), &request_length));
	    },
	    [&](int64_t) {
		    sha1hash_binary(digest, KEY_AND_GUID, length);
		    b64_encode(digest, sizeof digest, accept, sizeof accept);
		    benchmark::DoNotOptimize(accept);
		    benchmark::ClobberMemory();
	    });
	if (fakehost::queued(clients.back().get()) != EXPECTED_RESPONSE)
		state.SkipWithError("the handshake was not answered with the expected 101");
	clients.clear();
}
BENCHMARK(BM_HandshakeVsAcceptValue);

} // namespace
