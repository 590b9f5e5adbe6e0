// Set-up helpers of the module tests: a freshly loaded module, hex frames, and the ways to cut a byte stream.
#ifndef TESTS_UNIT_RUNNER_H
#define TESTS_UNIT_RUNNER_H

#include "tests/fakehost/fakehost.h"
#include "websocket/websocket.h"

#include <string>
#include <vector>

/* Resets the fake host and loads the module as the host does: Mod_Test, Mod_Init, Mod_Load. */
void load_module();

/* Bytes from hex text; spaces are ignored ("81 8e" is two bytes). */
std::string unhex(const std::string &hex);

/* Printable form of bytes for failure messages. */
std::string printable(const std::string &bytes);

using Chunks = std::vector<std::string>;

/* The ways to deliver a stream that must all give the same outcome: whole; in two chunks split at every
 * offset from `from` on; and the first `from` bytes as one chunk followed by the rest one byte at a time. */
std::vector<Chunks> chunkings(const std::string &stream, size_t from = 1);

#endif
