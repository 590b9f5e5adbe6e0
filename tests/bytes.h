// Byte streams in tests of the module and the server: bytes written as hex, and the ways to cut a stream that a
// reader of it must all take alike.
#ifndef TESTS_BYTES_H
#define TESTS_BYTES_H

#include <string>
#include <vector>

/* Bytes from hex text; spaces are ignored ("81 8e" is two bytes). */
inline std::string unhex(const std::string &hex)
{
	std::string out;
	std::string digits;
	for (char c : hex) {
		if (c == ' ')
			continue;
		digits += c;
		if (digits.size() == 2) {
			out += static_cast<char>(std::stoi(digits, nullptr, 16));
			digits.clear();
		}
	}
	return out;
}

using Chunks = std::vector<std::string>;

/* The ways to deliver a stream that must all give the same outcome: whole; in two chunks split at every
 * offset from `from` on; and the first `from` bytes as one chunk followed by the rest one byte at a time. */
inline std::vector<Chunks> chunkings(const std::string &stream, size_t from = 1)
{
	std::vector<Chunks> all{{stream}};
	for (size_t cut = from; cut < stream.size(); cut++)
		all.push_back({stream.substr(0, cut), stream.substr(cut)});
	Chunks bytewise;
	if (from > 0)
		bytewise.push_back(stream.substr(0, from));
	for (size_t i = from; i < stream.size(); i++)
		bytewise.push_back(stream.substr(i, 1));
	all.push_back(bytewise);
	return all;
}

#endif
