// The load generator's client side of RFC 6455: the opening handshake and masked framing.
#include "bench/load/wsclient.h"

#include "host/quorvane.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace load
{

namespace
{

// Writes the client's half of a WebSocket connection and checks the server's half, working on
// strings only and doing no input or output. ws_request builds the upgrade request, and
// ws_check_response tests the answer with the same key and subprotocol, using ws_accept_for to
// compute the expected accept value. After that ws_append_frame masks and frames what goes out,
// and ws_parse_frame decodes one frame at a time from the front of the received bytes. Nothing is
// kept between calls, so the caller holds the key and the buffers.
constexpr std::string_view WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
/* Base64 of a 20-byte SHA-1 digest is 28 characters; the rest is room for the NUL. */
constexpr size_t ACCEPT_TEXT_SIZE = 64;

std::string lower(std::string_view s)
{
	std::string out(s);
	std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
	return out;
}

// Strips spaces and tabs, the optional white space HTTP allows around a header value.
std::string_view trim(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
		s.remove_suffix(1);
	return s;
}

struct Header {
	std::string name; /* lower case */
	// Points into the response head, which must outlive the header.
	std::string_view value;
};

// Everything up to the first CR LF is the status line. Lines that are empty or have no colon are
// skipped, which also passes over the blank line ending the head.
std::vector<Header> split_headers(std::string_view head, std::string_view &status)
{
	std::vector<Header> headers;
	size_t eol = head.find("\r\n");
	status = head.substr(0, eol);
	while (eol != std::string_view::npos) {
		size_t start = eol + 2;
		eol = head.find("\r\n", start);
		std::string_view line = head.substr(start, eol == std::string_view::npos ? head.npos : eol - start);
		size_t colon = line.find(':');
		if (line.empty() || colon == std::string_view::npos)
			continue;
		headers.push_back({lower(line.substr(0, colon)), trim(line.substr(colon + 1))});
	}
	return headers;
}

// The first header of a name wins when it is repeated. The name must be given in lower case, as
// split_headers stores it, and the pointer is good only while the vector is unchanged.
const Header *find_header(const std::vector<Header> &headers, std::string_view name)
{
	for (const Header &h : headers)
		if (h.name == name)
			return &h;
	return nullptr;
}

} // namespace

// Hashes the key text as sent, without decoding its Base64, joined with the fixed GUID, and
// encodes the raw 20-byte digest rather than its hex form.
std::string ws_accept_for(std::string_view key)
{
	std::string text(key);
	text += WEBSOCKET_GUID;
	unsigned char digest[20];
	sha1hash_binary(digest, text.data(), text.size());
	char accept[ACCEPT_TEXT_SIZE];
	b64_encode(digest, sizeof digest, accept, sizeof accept);
	return accept;
}

std::string ws_request(std::string_view host, std::string_view path, std::string_view key, std::string_view protocol,
                       std::string_view origin)
{
	std::string r = "GET ";
	r += path;
	r += " HTTP/1.1\r\nHost: ";
	r += host;
	r += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
	r += key;
	r += "\r\nSec-WebSocket-Version: 13\r\n";
	if (!origin.empty()) {
		r += "Origin: ";
		r += origin;
		r += "\r\n";
	}
	if (!protocol.empty()) {
		r += "Sec-WebSocket-Protocol: ";
		r += protocol;
		r += "\r\n";
	}
	// The blank line that ends the request head.
	r += "\r\n";
	return r;
}

std::string ws_check_response(std::string_view head, std::string_view key, std::string_view protocol, bool required)
{
	std::string_view status;
	std::vector<Header> headers = split_headers(head, status);
	// The 13 characters include the space after the code, so a longer number starting with 101
	// does not pass.
	if (status.substr(0, 13) != "HTTP/1.1 101 ")
		return "status is not 101: " + std::string(status);
	const Header *upgrade = find_header(headers, "upgrade");
	if (!upgrade || lower(upgrade->value) != "websocket")
		return "no Upgrade: websocket";
	const Header *connection = find_header(headers, "connection");
	// Searched rather than compared, because the header is a list and may read "keep-alive,
	// Upgrade".
	if (!connection || lower(connection->value).find("upgrade") == std::string::npos)
		return "no Connection: Upgrade";
	const Header *accept = find_header(headers, "sec-websocket-accept");
	// Compared exactly, since letter case carries meaning in Base64.
	if (!accept || accept->value != ws_accept_for(key))
		return "wrong Sec-WebSocket-Accept";
	const Header *chosen = find_header(headers, "sec-websocket-protocol");
	// Also catches a server that names a subprotocol when none was offered, as protocol is then
	// empty.
	if (chosen && chosen->value != protocol)
		return "subprotocol not offered: " + std::string(chosen->value);
	if (!chosen && required && !protocol.empty())
		return "subprotocol " + std::string(protocol) + " not chosen";
	return {};
}

void ws_append_frame(std::string &out, int opcode, std::string_view payload, uint32_t mask)
{
	out.push_back(static_cast<char>(0x80 | opcode));
	size_t n = payload.size();
	// The length takes the shortest of three forms, each with the mask bit 0x80 set in the second
	// byte. A payload of 300 bytes gives 0xFE, 0x01, 0x2C: the marker 126 with the mask bit, then
	// 300 in big-endian order.
	if (n <= 125) {
		out.push_back(static_cast<char>(0x80 | n));
	} else if (n <= 0xffff) {
		out.push_back(static_cast<char>(0x80 | 126));
		out.push_back(static_cast<char>(n >> 8));
		out.push_back(static_cast<char>(n & 0xff));
	} else {
		out.push_back(static_cast<char>(0x80 | 127));
		for (int shift = 56; shift >= 0; shift -= 8)
			out.push_back(static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xff));
	}
	// The key goes out high byte first, and the loop below must use these same four bytes in this
	// order.
	unsigned char key[4] = {static_cast<unsigned char>(mask >> 24), static_cast<unsigned char>(mask >> 16),
	                        static_cast<unsigned char>(mask >> 8), static_cast<unsigned char>(mask)};
	out.append(reinterpret_cast<const char *>(key), 4);
	// out may already hold earlier frames, so masking starts where this payload begins. It works
	// on the copy in out and leaves the caller's text alone.
	size_t at = out.size();
	out.append(payload);
	for (size_t i = 0; i < n; i++)
		out[at + i] = static_cast<char>(out[at + i] ^ key[i % 4]);
}

// Checks the two fixed bytes first, so a bad frame is refused before its payload arrives. The
// frame is written only when the result is 1: the bytes 0x81 0x02 'h' 'i' give opcode 1, fin set,
// payload "hi" and size 4.
int ws_parse_frame(std::string_view in, WsFrame &frame, std::string &why)
{
	if (in.size() < 2)
		return 0;
	auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
	if (byte(0) & 0x70) {
		why = "reserved bit set in a server frame";
		return -1;
	}
	if (byte(1) & 0x80) {
		why = "masked server frame";
		return -1;
	}
	uint64_t len = byte(1) & 0x7f;
	size_t header = 2;
	if (len == 126) {
		if (in.size() < 4)
			return 0;
		len = (uint64_t{byte(2)} << 8) | byte(3);
		header = 4;
		// A length under 126 fits in the second byte, so this longer form breaks the shortest-form
		// rule.
		if (len < 126) {
			why = "16-bit length below 126";
			return -1;
		}
	} else if (len == 127) {
		if (in.size() < 10)
			return 0;
		len = 0;
		for (size_t i = 2; i < 10; i++)
			len = (len << 8) | byte(i);
		header = 10;
		if (len <= 0xffff) {
			why = "64-bit length below 65536";
			return -1;
		}
	}
	// The checks above ensure at least header bytes are present, so the subtraction cannot wrap.
	// Testing header + len instead could overflow for a huge 64-bit length.
	if (in.size() - header < len)
		return 0;
	frame.opcode = byte(0) & 0x0f;
	frame.fin = (byte(0) & 0x80) != 0;
	// A view into in, so it must be used before that buffer is changed or freed.
	frame.payload = in.substr(header, len);
	frame.size = header + len;
	return 1;
}

} // namespace load
