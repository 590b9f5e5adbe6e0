// Benchmarks of framing: decoding client frames and framing outgoing lines, each beside memcpy of the same bytes.
#include "bench/paired.h"
#include "tests/fakehost/fakehost.h"
#include "websocket/websocket.h"

#include <benchmark/benchmark.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace
{

// Text framing of a fresh line is to cost at most this many times binary framing of it.
constexpr double TEXT_FRAMING_TARGET = 1.3;

// The reassembler joins at most this many bytes, so a chunk of frames is at most this long.
constexpr size_t MAX_CHUNK = 4095;

void load_module()
{
	fakehost::reset();
	fakehost::recorder().record_inputs = false;
	ModuleInfo modinfo{sizeof(ModuleInfo), 1, nullptr};
	Mod_Init(&modinfo);
}

fakehost::ClientPtr framing_client(int type)
{
	auto client = fakehost::make_client(type);
	auto *ws = static_cast<WebSocketClientState *>(safe_alloc(sizeof(WebSocketClientState)));
	ws->handshake_done = 1;
	ws->type = type;
	client->data_slots[websocket_md->slot] = ws;
	return client;
}

/* Masked text frames of one payload size with random non-zero keys, as many as fit in one chunk. */
struct FrameChunk {
	std::string bytes;
	std::vector<size_t> payload_offsets;
	size_t payload_size;
};

FrameChunk frame_chunk(size_t payload_size)
{
	std::mt19937 random(payload_size);
	std::uniform_int_distribution<int> key_byte(1, 255);
	std::uniform_int_distribution<int> text_byte(' ', '~');
	FrameChunk chunk{{}, {}, payload_size};
	const size_t header = payload_size <= 125 ? 6 : 8;
	while (chunk.bytes.size() + header + payload_size <= MAX_CHUNK) {
		unsigned char key[4];
		for (auto &k : key)
			k = static_cast<unsigned char>(key_byte(random));
		chunk.bytes += '\x81';
		if (payload_size <= 125) {
			chunk.bytes += static_cast<char>(0x80 | payload_size);
		} else {
			chunk.bytes += static_cast<char>(0x80 | 126);
			chunk.bytes += static_cast<char>(payload_size >> 8);
			chunk.bytes += static_cast<char>(payload_size & 0xff);
		}
		chunk.bytes.append(reinterpret_cast<const char *>(key), 4);
		chunk.payload_offsets.push_back(chunk.bytes.size());
		// A browser sends a line without its line end, so the decoder adds the LF.
		for (size_t i = 0; i < payload_size; i++)
			chunk.bytes += static_cast<char>(text_byte(random) ^ key[i % 4]);
	}
	return chunk;
}

void per_frame(benchmark::State &state, size_t frames)
{
	state.counters["frames"] = static_cast<double>(frames);
	state.counters["per_frame"] = benchmark::Counter(
	    static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void decode(benchmark::State &state, size_t payload_size)
{
	load_module();
	auto client = framing_client(WEBSOCKET_TYPE_TEXT);
	const FrameChunk chunk = frame_chunk(payload_size);
	const int length = static_cast<int>(chunk.bytes.size());
	for (auto _ : state) {
		int result = websocket_handle_websocket(client.get(), chunk.bytes.data(), length);
		benchmark::DoNotOptimize(result);
	}
	if (websocket_client_state(client.get())->pending_len != 0 || !fakehost::recorder().kills.empty())
		state.SkipWithError("the chunk did not decode whole");
	per_frame(state, chunk.payload_offsets.size());
}

void decode_memcpy(benchmark::State &state, size_t payload_size)
{
	const FrameChunk chunk = frame_chunk(payload_size);
	std::vector<char> out(payload_size);
	for (auto _ : state) {
		for (size_t offset : chunk.payload_offsets) {
			memcpy(out.data(), chunk.bytes.data() + offset, payload_size);
			benchmark::ClobberMemory();
		}
	}
	per_frame(state, chunk.payload_offsets.size());
}

/* The textbook unmask, one byte and one key lookup at a time. */
void bytewise_unmask(char *dst, const char *src, size_t n, const unsigned char *key)
{
	for (size_t i = 0; i < n; i++)
		dst[i] = static_cast<char>(src[i] ^ key[i % 4]);
}

void decode_bytewise_unmask(benchmark::State &state, size_t payload_size)
{
	const FrameChunk chunk = frame_chunk(payload_size);
	std::vector<char> out(payload_size);
	for (auto _ : state) {
		for (size_t offset : chunk.payload_offsets) {
			const auto *key = reinterpret_cast<const unsigned char *>(chunk.bytes.data() + offset - 4);
			bytewise_unmask(out.data(), chunk.bytes.data() + offset, payload_size, key);
			benchmark::ClobberMemory();
		}
	}
	per_frame(state, chunk.payload_offsets.size());
}

void decode_word_unmask(benchmark::State &state, size_t payload_size)
{
	const FrameChunk chunk = frame_chunk(payload_size);
	std::vector<char> out(payload_size);
	for (auto _ : state) {
		for (size_t offset : chunk.payload_offsets) {
			const auto *key = reinterpret_cast<const unsigned char *>(chunk.bytes.data() + offset - 4);
			websocket_unmask(out.data(), chunk.bytes.data() + offset, payload_size, key);
			benchmark::ClobberMemory();
		}
	}
	per_frame(state, chunk.payload_offsets.size());
}

/* A chunk of `lines` lines of `width` bytes, each ending in CR LF. */
std::string line_chunk(size_t lines, size_t width)
{
	std::string line;
	for (size_t i = 0; i < width; i++)
		line += static_cast<char>('a' + i % 26);
	line += "\r\n";
	std::string chunk;
	for (size_t i = 0; i < lines; i++)
		chunk += line;
	return chunk;
}

/* A channel's members get the same line one after the other; `repeated` off changes a byte before each
 * call, so that every call frames afresh as for lines that go to one client only. */
void encode(benchmark::State &state, int type, size_t lines, size_t width, bool repeated)
{
	load_module();
	auto client = framing_client(type);
	std::string chunk = line_chunk(lines, width);
	const int length = static_cast<int>(chunk.size());
	for (auto _ : state) {
		if (!repeated)
			chunk[0] = chunk[0] == 'a' ? 'b' : 'a';
		char *msg = chunk.data();
		int len = length;
		websocket_packet_out(nullptr, client.get(), nullptr, &msg, &len);
		benchmark::DoNotOptimize(msg);
		benchmark::DoNotOptimize(len);
	}
	char *msg = chunk.data();
	int len = length;
	websocket_packet_out(nullptr, client.get(), nullptr, &msg, &len);
	if (msg == chunk.data())
		state.SkipWithError("the chunk was not framed");
	per_frame(state, lines);
}

void encode_memcpy(benchmark::State &state, size_t lines, size_t width)
{
	const std::string chunk = line_chunk(lines, width);
	std::vector<char> out(chunk.size());
	for (auto _ : state) {
		memcpy(out.data(), chunk.data(), chunk.size());
		benchmark::ClobberMemory();
	}
	per_frame(state, lines);
}

/* A chat line of 510 bytes and its CR LF: mostly ASCII, with the accents, signs, CJK and emoji of chat. */
std::string mixed_line()
{
	const std::string sentence = "Gr\xC3\xBC\xC3\x9F"
	                             "e aus M\xC3\xBC"
	                             "nchen, see you at the caf\xC3\xA9 at 5 "
	                             "\xE2\x82\xAC? \xE6\x97\xA5\xE6\x9C\xAC ok \xF0\x9F\x98\x80 ";
	std::string line = "PRIVMSG #europa :";
	while (line.size() < 510)
		line += sentence;
	size_t n = 510;
	while ((static_cast<unsigned char>(line[n]) & 0xC0) == 0x80)
		n--;
	line.resize(n);
	line.append(510 - n, '.');
	return line + "\r\n";
}

/* Text framing of a fresh line, which the host confirms is valid UTF-8 first, beside binary framing of it. */
void encode_text_vs_binary(benchmark::State &state)
{
	load_module();
	auto text = framing_client(WEBSOCKET_TYPE_TEXT);
	auto binary = framing_client(WEBSOCKET_TYPE_BINARY);
	std::string line = mixed_line();
	const int length = static_cast<int>(line.size());
	const auto frame = [&](Client *to, int64_t i) {
		// A byte changed before each call, so that every call frames afresh.
		line[10] = static_cast<char>('a' + (i & 15));
		char *msg = line.data();
		int len = length;
		websocket_packet_out(nullptr, to, nullptr, &msg, &len);
		benchmark::DoNotOptimize(msg);
		benchmark::DoNotOptimize(len);
	};
	bench::paired(
	    state, TEXT_FRAMING_TARGET, [] {}, [&](int64_t i) { frame(text.get(), i); },
	    [&](int64_t i) { frame(binary.get(), i); });
	char *msg = line.data();
	int len = length;
	websocket_packet_out(nullptr, text.get(), nullptr, &msg, &len);
	if (msg == line.data() || len != length + 2)
		state.SkipWithError("the line was not framed as it came");
}

/* Registered in this order so that each measurement stands beside its baselines in one run. */
const bool registered = [] {
	for (size_t payload : {16, 125, 512, 4087}) {
		const std::string size = std::to_string(payload);
		benchmark::RegisterBenchmark(("decode/" + size).c_str(), decode, payload);
		benchmark::RegisterBenchmark(("decode_memcpy/" + size).c_str(), decode_memcpy, payload);
		benchmark::RegisterBenchmark(("unmask_bytewise/" + size).c_str(), decode_bytewise_unmask, payload);
		benchmark::RegisterBenchmark(("unmask_words/" + size).c_str(), decode_word_unmask, payload);
	}
	struct Shape {
		const char *name;
		size_t lines, width;
	};
	// A chat line of a channel as the host hands it, the longest line, and many short ones.
	for (const Shape shape : {Shape{"1x140", 1, 140}, Shape{"1x510", 1, 510}, Shape{"1024x14", 1024, 14}}) {
		for (bool repeated : {false, true}) {
			const std::string suffix = std::string(shape.name) + (repeated ? "/repeated" : "");
			benchmark::RegisterBenchmark(("encode_binary/" + suffix).c_str(), encode, WEBSOCKET_TYPE_BINARY,
			                             shape.lines, shape.width, repeated);
			benchmark::RegisterBenchmark(("encode_text/" + suffix).c_str(), encode, WEBSOCKET_TYPE_TEXT,
			                             shape.lines, shape.width, repeated);
		}
		benchmark::RegisterBenchmark((std::string("encode_memcpy/") + shape.name).c_str(), encode_memcpy,
		                             shape.lines, shape.width);
	}
	benchmark::RegisterBenchmark("encode_text_vs_binary/1x510/mixed", encode_text_vs_binary);
	return true;
}();

} // namespace
