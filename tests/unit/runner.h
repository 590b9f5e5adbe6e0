// Set-up helpers of the module tests: a freshly loaded module, hex frames, and the ways to cut a byte stream.
#ifndef TESTS_UNIT_RUNNER_H
#define TESTS_UNIT_RUNNER_H

#include "tests/bytes.h"
#include "tests/fakehost/fakehost.h"
#include "websocket/websocket.h"

#include <string>
#include <vector>

/* Resets the fake host and loads the module as the host does: Mod_Test, Mod_Init, Mod_Load. */
void load_module();

/* A client whose opening handshake has been answered, of the framing type and send queue limit. */
fakehost::ClientPtr framing_client(int type, unsigned int sendq_limit = 0);

/* Printable ASCII of n bytes from the letter first on, never CR, LF or NUL. */
std::string filler(size_t n, char first = 'a');

/* Printable form of bytes for failure messages. */
std::string printable(const std::string &bytes);

#endif
