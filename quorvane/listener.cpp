// Listening sockets: binding an address (IPv4, IPv6 or every address), and accepting until the queue is empty.
#include "quorvane/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qrvn
{

/* Connections the kernel may hold for us between two accept passes. */
constexpr int LISTEN_BACKLOG = 1024;

/* A descriptor held back for the moment the process runs out of them: closing it lets us accept, tell and close
 * the connection waiting in the queue, which a level-triggered listener would otherwise report again at once. */
static int spare_fd = -1;

static void reserve_spare()
{
	if (spare_fd < 0)
		spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

/* Accepts one waiting connection with the spare descriptor and closes it, on a plain listener with a reason (a
 * TLS listener's peer reads only TLS records: a clear-text line would be garbage to it); false without a spare. */
static bool refuse_one(ListenerRec *l)
{
	if (spare_fd < 0)
		return false;
	close(spare_fd);
	spare_fd = -1;
	struct sockaddr_storage addr {
	};
	socklen_t len = sizeof addr;
	int fd = accept4(l->fd, reinterpret_cast<struct sockaddr *>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
	if (fd >= 0) {
		std::string ip = client_address_text(addr);
		if (!l->tls) {
			const std::string line = "ERROR :Closing Link: *[" + ip + "] (Out of resources)\r\n";
			(void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
		}
		close(fd);
		log_line(ULOG_WARNING, "listen", "ACCEPT_REFUSED",
		         "refused a connection from " + ip + " on port " + std::to_string(l->settings.port) +
		             ": no descriptor left");
	}
	reserve_spare();
	return fd >= 0;
}

static void on_accept(void *arg, uint32_t)
{
	ListenerRec *l = static_cast<ListenerRec *>(arg);
	for (;;) {
		struct sockaddr_storage addr {
		};
		socklen_t len = sizeof addr;
		int fd = accept4(l->fd, reinterpret_cast<struct sockaddr *>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			if ((errno == EMFILE || errno == ENFILE) && refuse_one(l))
				continue;
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				log_line(ULOG_WARNING, "listen", "ACCEPT_FAILED",
				         "accept on " + l->settings.ip + ":" + std::to_string(l->settings.port) + ": " +
				             strerror(errno));
			return;
		}
		client_accept(l, fd, addr);
	}
}

bool listener_open(ListenerRec *l)
{
	const std::string &ip = l->settings.ip;
	bool any = ip == "*";
	bool v6 = any || ip.find(':') != std::string::npos;
	struct sockaddr_storage addr {
	};
	socklen_t len;
	if (v6) {
		auto *a = reinterpret_cast<struct sockaddr_in6 *>(&addr);
		a->sin6_family = AF_INET6;
		a->sin6_port = htons(uint16_t(l->settings.port));
		a->sin6_addr = in6addr_any;
		if (!any && inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) {
			log_line(ULOG_ERROR, "listen", "LISTEN_BAD_ADDRESS",
			         "cannot listen on " + ip + ": not an address");
			return false;
		}
		len = sizeof *a;
	} else {
		auto *a = reinterpret_cast<struct sockaddr_in *>(&addr);
		a->sin_family = AF_INET;
		a->sin_port = htons(uint16_t(l->settings.port));
		if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) {
			log_line(ULOG_ERROR, "listen", "LISTEN_BAD_ADDRESS",
			         "cannot listen on " + ip + ": not an address");
			return false;
		}
		len = sizeof *a;
	}
	std::string where = (v6 && !any ? "[" + ip + "]" : ip) + ":" + std::to_string(l->settings.port);
	int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		log_line(ULOG_ERROR, "listen", "LISTEN_FAILED", "socket for " + where + ": " + strerror(errno));
		return false;
	}
	int one = 1, zero = 0;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	if (any)
		setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
	else if (v6)
		setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len) < 0 || listen(fd, LISTEN_BACKLOG) < 0) {
		log_line(ULOG_ERROR, "listen", "LISTEN_FAILED", "cannot listen on " + where + ": " + strerror(errno));
		close(fd);
		return false;
	}
	if (!loop_add(fd, EPOLLIN, on_accept, l)) {
		close(fd);
		return false;
	}
	l->fd = fd;
	l->active = true;
	reserve_spare();
	log_line(ULOG_INFO, "listen", "LISTEN_OPEN",
	         "listening on " + where + (l->settings.tls ? " (tls)" : "") +
	             (l->l.websocket_type ? " (websocket)" : "") +
	             (l->gateway ? " (gateway " + l->gateway->settings.name + ")" : ""));
	return true;
}

void listener_close(ListenerRec *l)
{
	if (l->fd >= 0) {
		loop_remove(l->fd);
		close(l->fd);
		log_line(ULOG_INFO, "listen", "LISTEN_CLOSED",
		         "closed " + l->settings.ip + ":" + std::to_string(l->settings.port));
	}
	l->fd = -1;
	l->active = false;
}

} // namespace qrvn
