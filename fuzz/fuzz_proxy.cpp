// Fuzz target: the PROXY protocol header parser over arbitrary bytes, checked against its own contract.
#include "quorvane/proxy.h"

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

void require(bool ok, const char *what)
{
	if (ok)
		return;
	fprintf(stderr, "fuzz check failed: %s\n", what);
	abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const qrvn::ProxyHeader h = qrvn::proxy_parse(data, size);
	switch (h.status) {
	case qrvn::ProxyStatus::Incomplete:
		require(size < qrvn::PROXY_HEADER_MAX, "a waiting header is never longer than a header may be");
		break;
	case qrvn::ProxyStatus::Invalid:
		require(!h.error.empty(), "a refusal says why");
		break;
	case qrvn::ProxyStatus::Done: {
		require(h.size > 0 && h.size <= size && h.size <= qrvn::PROXY_HEADER_MAX,
		        "the header lies in the bytes");
		require(h.local || h.source.ss_family == AF_INET || h.source.ss_family == AF_INET6,
		        "a header names an IP address or none");
		// The header alone says the same: nothing after it was read.
		const qrvn::ProxyHeader alone = qrvn::proxy_parse(data, h.size);
		require(alone.status == qrvn::ProxyStatus::Done && alone.size == h.size && alone.local == h.local &&
		            alone.ssl == h.ssl && memcmp(&alone.source, &h.source, sizeof h.source) == 0,
		        "the bytes after the header change nothing");
		break;
	}
	}
	// A shorter start either waits or is refused: it never becomes a different header.
	if (size > 0) {
		const qrvn::ProxyHeader shorter = qrvn::proxy_parse(data, size - 1);
		require(shorter.status != qrvn::ProxyStatus::Done || h.status == qrvn::ProxyStatus::Done,
		        "a header found in fewer bytes is found in more");
	}
	return 0;
}
