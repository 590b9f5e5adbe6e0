// Whole reads of the small text files the server names: its configuration and the message of the day.
#include "quorvane/util/file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace qrvn
{

bool read_whole_file(const char *path, std::string &text)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	text.clear();
	/* The files are a screenful or a few pages: a few reads of this size take in any of them. */
	constexpr size_t READ_CHUNK = 65536;
	char chunk[READ_CHUNK];
	for (;;) {
		ssize_t n = read(fd, chunk, sizeof chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			int err = errno;
			close(fd);
			errno = err;
			return false;
		}
		if (n == 0)
			break;
		text.append(chunk, static_cast<size_t>(n));
	}
	close(fd);
	return true;
}

} // namespace qrvn
