// Ending connections: a client's last words, writing out the queue of a client that has exited within its bounds,
// and the lingering close of its socket.
#include "quorvane/server.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace qrvn
{

/* How long an ended client may take to read what was queued for it before its end: a reader on a slow link takes
 * even a full send queue in a few seconds, and one that does not read must not hold its socket and queue long. */
constexpr int64_t CLOSING_MS = 3000;
/* Once that has run out, the time left for the unit partly sent (for TLS, the whole record a blocked write sealed:
 * up to 16 KiB) and for the ERROR line and closing bytes: a peer that takes nothing in this time is not reading at
 * all, and one slower than about 16 KB/s may be closed inside that record. */
constexpr int64_t CLOSING_TAIL_MS = 1000;
/* How long an ended client's socket stays open for the peer to close its side (RFC 6455 7.1.1). */
constexpr int64_t LINGER_MS = 2000;
/* What an ended client's peer may still send before the server stops waiting for it to close: far more than it
 * can have had in flight when the end reached it, so a peer writing past this is not closing but flooding. */
constexpr size_t LINGER_DISCARD_MAX = 65536;
/* Lingering sockets hold at most this share (one in so many) of the descriptors the server may open: clients
 * ended faster than their peers close must not crowd out new connections. Past it a socket is closed at once. */
constexpr rlim_t LINGER_DESCRIPTOR_SHARE = 4;

namespace
{
/* Sockets of ended clients, shut for writing and read away until the peer closes them too, the timer runs or the
 * peer has sent more than LINGER_DISCARD_MAX bytes. */
struct Lingering {
	TimerId timer;
	size_t discarded;
};
std::map<int, Lingering> lingering;
} // namespace

static void stop_lingering(int fd)
{
	auto it = lingering.find(fd);
	if (it == lingering.end())
		return;
	loop_timer_cancel(it->second.timer);
	lingering.erase(it);
	loop_remove(fd);
	close(fd);
}

static void on_lingering_event(void *arg, uint32_t)
{
	const int fd = int(reinterpret_cast<intptr_t>(arg));
	static char discard[READBUF_SIZE];
	size_t &discarded = lingering[fd].discarded;
	for (int i = 0; i < READS_PER_EVENT; i++) {
		ssize_t n = recv(fd, discard, sizeof discard, MSG_DONTWAIT);
		if (n > 0 && (discarded += size_t(n)) <= LINGER_DISCARD_MAX)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
			return;
		stop_lingering(fd);
		return;
	}
}

static void on_lingering_timeout(void *arg)
{
	const int fd = int(reinterpret_cast<intptr_t>(arg));
	lingering[fd].timer = 0; /* the timer that ran is gone */
	stop_lingering(fd);
}

static bool room_to_linger()
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
		return true;
	return lingering.size() < rl.rlim_cur / LINGER_DESCRIPTOR_SHARE;
}

/* Closing a socket with bytes in it that were never read sends a reset, and a peer still writing then loses
 * what it had not read yet: the ERROR line and a closing frame among them. So the server shuts its side,
 * which sends the FIN behind its last bytes, and reads the socket away until the peer has closed as well. */
void close_after_peer(int fd)
{
	if (!room_to_linger()) {
		close(fd);
		return;
	}
	shutdown(fd, SHUT_WR);
	void *arg = reinterpret_cast<void *>(intptr_t(fd));
	if (!loop_add(fd, EPOLLIN, on_lingering_event, arg)) {
		close(fd);
		return;
	}
	lingering[fd] = {loop_timer_add(now_ms() + LINGER_MS, on_lingering_timeout, arg), 0};
}

namespace
{
/* Clients that have exited and are writing out their queues; each knows its place (in_clients) in it. */
ClientList closing;
} // namespace

/* The bytes still queued of a last line that was sent before the end (told_why), and of what followed it. */
static size_t told_bytes(const ClientRec *c)
{
	const DBuf *q = &c->local.send_queue;
	if (!c->told_why)
		return 0;
	return size_t(std::min<uint64_t>(q->length, c->output_counter + q->length - c->told_at));
}

/* The ERROR line and the protocol's closing bytes go behind what is queued; a queue past its limit first loses the
 * units that had not started going out, so the end still reaches the client right behind what it has. A last line
 * already queued (the upstream's ERROR) counts among the last words, which the cuts keep. */
void closing_queue_last_words(ClientRec *c)
{
	DBuf *q = &c->local.send_queue;
	const size_t told = told_bytes(c);
	if (q->length > sendq_limit(c)) {
		const size_t dropped = dbuf_drop_unstarted(q, told, c->tls_begun);
		log_line(ULOG_DEBUG, "connect", "CLIENT_SENDQ_DROPPED",
		         client_name(c) + ": " + std::to_string(dropped) + " queued bytes dropped");
	}
	const size_t before = q->length - std::min<size_t>(told, q->length);
	if (!c->answered && !c->told_why)
		send_line(c, "ERROR :Closing Link: " + client_name(c) + " (" + c->dead_reason + ")");
	/* After the ERROR line, so that a protocol's own closing bytes are the last sent. */
	if (!c->answered)
		hooks_run_all<HOOKTYPE_CLOSE_CONNECTION>(&c->client, c->dead_reason.c_str(), c->close_kind);
	c->closing_tail = q->length - before;
	/* Nothing goes behind the last words, whatever the rest of the exit sends. */
	c->closing = true;
}

static void end_closing(ClientRec *c, bool sent)
{
	loop_timer_cancel(c->closing_timer);
	closing.erase(c->in_clients);
	client_free(c, sent);
}

void closing_event(ClientRec *c)
{
	const int r = send_queued(&c->client);
	if (r != 0)
		end_closing(c, r == 1);
}

/* The first run of the time drops what is left but for the unit partly sent and the last words; the second closes. */
static void on_closing_timeout(void *arg)
{
	ClientRec *c = static_cast<ClientRec *>(arg);
	c->closing_timer = 0;
	DBuf *q = &c->local.send_queue;
	if (c->closing_cut) {
		log_line(ULOG_INFO, "connect", "CLIENT_CLOSING_TIMEOUT",
		         client_name(c) + " closed with " + std::to_string(q->length) +
		             " bytes unsent: it does not read");
		end_closing(c, false);
		return;
	}
	c->closing_cut = true;
	const size_t left = q->length;
	const size_t dropped = dbuf_drop_unstarted(q, c->closing_tail, c->tls_begun);
	log_line(ULOG_INFO, "connect", "CLIENT_CLOSING_SLOW",
	         client_name(c) + " read too slowly to take its last " + std::to_string(left) + " bytes in " +
	             std::to_string(CLOSING_MS) + " ms: " + std::to_string(dropped) + " dropped");
	c->closing_timer = loop_timer_add(now_ms() + CLOSING_TAIL_MS, on_closing_timeout, c);
	closing_event(c);
}

/* From here the client reads nothing and writes its queue as the socket takes it; false when that is done (or
 * failed) at once. */
bool closing_start(ClientRec *c)
{
	if (send_queued(&c->client) != 0)
		return false;
	c->in_clients = closing.insert(closing.end(), c);
	c->closing_timer = loop_timer_add(now_ms() + CLOSING_MS, on_closing_timeout, c);
	log_line(ULOG_DEBUG, "connect", "CLIENT_CLOSING",
	         client_name(c) + " writing its last " + std::to_string(c->local.send_queue.length) + " bytes");
	return true;
}

static void stop_when_all_closed()
{
	if (closing.empty() && lingering.empty())
		loop_stop();
}

void closing_wait_all()
{
	if (!closing.empty() || !lingering.empty()) {
		log_line(ULOG_INFO, "main", "SHUTDOWN_WAITING",
		         "waiting for " + std::to_string(closing.size()) + " clients to read their last bytes and " +
		             std::to_string(lingering.size()) + " sockets to close");
		loop_before_sleep(stop_when_all_closed);
		loop_run();
	}
	while (!closing.empty())
		end_closing(closing.front(), false);
	while (!lingering.empty())
		stop_lingering(lingering.begin()->first);
}

} // namespace qrvn
