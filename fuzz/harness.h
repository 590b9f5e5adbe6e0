// Shared set-up of the module's fuzz targets: failure reports and heap block sizes; each input starts with a
// freshly loaded module (load_module), so that the fake host's records do not grow and inputs replay alike.
#ifndef FUZZ_HARNESS_H
#define FUZZ_HARNESS_H

#include "tests/fakehost/fakehost.h"
#include "tests/unit/runner.h" /* load_module() and printable(), as the unit tests use them */
#include "websocket/websocket.h"

#include <stddef.h>
#include <string>

namespace fuzz
{

/* Prints what was expected and aborts when ok is false, so that libFuzzer keeps the input. */
void require(bool ok, const char *what);

/* The size of a heap block as its allocator knows it (the sanitizer's allocator), 0 for a foreign pointer. */
size_t block_size(const void *block);

} // namespace fuzz

#endif
