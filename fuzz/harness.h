// Shared set-up of the module's fuzz targets: a freshly loaded module on the fake host, and failure reports.
#ifndef FUZZ_HARNESS_H
#define FUZZ_HARNESS_H

#include "tests/fakehost/fakehost.h"
#include "websocket/websocket.h"

#include <stddef.h>
#include <string>

namespace fuzz
{

/* Resets the fake host, whose records would otherwise grow with every input, and loads the module as the
 * host does: Mod_Test, Mod_Init, Mod_Load. */
void load_module();

/* Prints what was expected and aborts when ok is false, so that libFuzzer keeps the input. */
void require(bool ok, const char *what);

/* Printable form of bytes for failure messages. */
std::string printable(const std::string &bytes);

/* The size of a heap block as its allocator knows it (the sanitizer's allocator), 0 for a foreign pointer. */
size_t block_size(const void *block);

} // namespace fuzz

#endif
