// Send queues: the block chain behind DBuf, the raw output hooks on every line, and writing to the socket.
#include "quorvane/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

/* Each dbuf_put is one unit of output (a line, or one frame), and the queue keeps where each begins: a connection
 * that has to stop early stops between units, never inside one. */
struct DBufBlock {
	DBufBlock *next;
	size_t start;                      /* first unsent byte */
	size_t end;                        /* one past the last byte */
	std::vector<uint16_t> unit_starts; /* offsets in data where a unit begins, ascending */
	char data[qrvn::DBUF_BLOCK_SIZE];
};
static_assert(qrvn::DBUF_BLOCK_SIZE <= UINT16_MAX, "a unit's start within a block fits its record");

namespace
{
/* Blocks of emptied queues kept for the next line: a queue that one loop pass fills and flushes takes a fresh
 * block every pass, and a spare spares the allocator a page each time. 64 are 256 KiB at most. */
constexpr size_t SPARE_BLOCKS_MAX = 64;
DBufBlock *spare_blocks; /* linked through next */
size_t spare_count;

DBufBlock *block_new()
{
	DBufBlock *b = spare_blocks;
	if (b) {
		spare_blocks = b->next;
		spare_count--;
	} else {
		b = new DBufBlock;
	}
	b->next = nullptr;
	b->start = b->end = 0;
	b->unit_starts.clear();
	return b;
}

void block_free(DBufBlock *b)
{
	if (spare_count == SPARE_BLOCKS_MAX) {
		delete b;
		return;
	}
	b->next = spare_blocks;
	spare_blocks = b;
	spare_count++;
}
} // namespace

/* The tail block, a fresh one when the tail is full. */
static DBufBlock *tail_with_room(DBuf *queue)
{
	DBufBlock *tail = queue->tail;
	if (tail && tail->end < qrvn::DBUF_BLOCK_SIZE)
		return tail;
	DBufBlock *b = block_new();
	if (tail)
		tail->next = b;
	else
		queue->head = b;
	queue->tail = b;
	return b;
}

void dbuf_put(DBuf *queue, const char *data, size_t length)
{
	if (!length)
		return;
	DBufBlock *first = tail_with_room(queue);
	first->unit_starts.push_back(uint16_t(first->end));
	while (length) {
		DBufBlock *tail = tail_with_room(queue);
		size_t n = std::min(length, qrvn::DBUF_BLOCK_SIZE - tail->end);
		memcpy(tail->data + tail->end, data, n);
		tail->end += n;
		queue->length += n;
		data += n;
		length -= n;
	}
}

namespace qrvn
{

size_t dbuf_peek(const DBuf *queue, const char **data)
{
	DBufBlock *b = queue->head;
	if (!b) {
		*data = nullptr;
		return 0;
	}
	*data = b->data + b->start;
	return b->end - b->start;
}

size_t dbuf_gather(const DBuf *queue, struct iovec *iov, size_t max)
{
	size_t n = 0;
	for (DBufBlock *b = queue->head; b && n < max; b = b->next)
		iov[n++] = {b->data + b->start, b->end - b->start};
	return n;
}

size_t dbuf_copy(const DBuf *queue, char *out, size_t max)
{
	size_t n = 0;
	for (DBufBlock *b = queue->head; b && n < max; b = b->next) {
		const size_t take = std::min(b->end - b->start, max - n);
		memcpy(out + n, b->data + b->start, take);
		n += take;
	}
	return n;
}

void dbuf_delete(DBuf *queue, size_t count)
{
	while (count && queue->head) {
		DBufBlock *b = queue->head;
		size_t n = std::min(count, b->end - b->start);
		b->start += n;
		queue->length -= n;
		count -= n;
		if (b->start < b->end)
			break;
		queue->head = b->next;
		if (!queue->head)
			queue->tail = nullptr;
		block_free(b);
	}
}

void dbuf_clear(DBuf *queue)
{
	while (DBufBlock *b = queue->head) {
		queue->head = b->next;
		block_free(b);
	}
	queue->tail = nullptr;
	queue->length = 0;
}

std::vector<size_t> dbuf_unit_starts(const DBuf *queue)
{
	std::vector<size_t> starts;
	size_t base = 0;
	for (const DBufBlock *b = queue->head; b; b = b->next) {
		for (uint16_t s : b->unit_starts)
			if (s >= b->start)
				starts.push_back(base + (s - b->start));
		base += b->end - b->start;
	}
	return starts;
}

namespace
{
/* The count unsent bytes from offset from on, copied out. */
std::string copy_range(const DBuf *queue, size_t from, size_t count)
{
	std::string out;
	for (const DBufBlock *b = queue->head; b && out.size() < count; b = b->next) {
		const size_t size = b->end - b->start;
		if (from >= size) {
			from -= size;
			continue;
		}
		const size_t take = std::min(size - from, count - out.size());
		out.append(b->data + b->start + from, take);
		from = 0;
	}
	return out;
}

/* Keeps the first keep unsent bytes, 0 < keep <= the queue's length, and frees the blocks past them. */
void truncate(DBuf *queue, size_t keep)
{
	DBufBlock *b = queue->head;
	while (keep > b->end - b->start) {
		keep -= b->end - b->start;
		b = b->next;
	}
	b->end = b->start + keep;
	while (!b->unit_starts.empty() && b->unit_starts.back() >= b->end)
		b->unit_starts.pop_back();
	for (DBufBlock *rest = b->next; rest;) {
		DBufBlock *next = rest->next;
		block_free(rest);
		rest = next;
	}
	b->next = nullptr;
	queue->tail = b;
}
} // namespace

size_t dbuf_drop_unstarted(DBuf *queue, size_t keep_last, size_t begun)
{
	const size_t length = queue->length;
	const std::vector<size_t> starts = dbuf_unit_starts(queue);
	/* The end of the units that are partly out or among the first begun bytes, 0 when none is. */
	auto after_head = std::lower_bound(starts.begin(), starts.end(), std::min(begun, length));
	const size_t head_end = after_head == starts.end() ? length : *after_head;
	const size_t wanted = length - std::min(keep_last, length);
	/* The last unit that begins at or before the bytes to keep, and none before the head's end. */
	auto first_kept = std::upper_bound(starts.begin(), starts.end(), wanted);
	if (keep_last && first_kept != starts.begin())
		--first_kept;
	if (first_kept != starts.end() && *first_kept < head_end)
		++first_kept;
	const size_t tail_from = first_kept == starts.end() ? length : *first_kept;
	if (tail_from <= head_end)
		return 0;
	std::vector<std::string> tail;
	for (auto it = first_kept; it != starts.end(); ++it) {
		const size_t end = it + 1 == starts.end() ? length : *(it + 1);
		tail.push_back(copy_range(queue, *it, end - *it));
	}
	if (head_end)
		truncate(queue, head_end);
	else
		dbuf_clear(queue);
	queue->length = unsigned(head_end);
	for (const std::string &unit : tail)
		dbuf_put(queue, unit.data(), unit.size());
	return tail_from - head_end;
}

namespace
{
/* What writing a client's output in the flush costs in loop_spend's units: a write to a socket on loopback, the
 * peer's side of TCP included, took about as long as queueing 24 lines (17 us against 0.7 us) in a storm's profile. */
constexpr size_t WRITE_UNITS = 24;
/* A held queue of this much goes out at once: a write of it is as cheap per byte as any bigger one. */
constexpr size_t OUTPUT_HOLD_BYTES = 16384;
/* Clients with bytes queued by the server itself, written once per loop pass. */
std::vector<ClientRec *> pending;
/* Those of the pass being flushed, while new lines gather in pending; both keep their capacity. */
std::vector<ClientRec *> flushing;
} // namespace

unsigned int sendq_limit(const ClientRec *c)
{
	return c->local.connection_class ? c->local.connection_class->send_queue_limit : DEFAULT_SEND_QUEUE_LIMIT;
}

void queue_line_now(ClientRec *to, std::string_view tags, std::string_view line, size_t limit, ClientRec *from)
{
	/* A closing client's queue ends with its last words. */
	if (to->fd < 0 || to->closing)
		return;
	/* The tags whole or not at all; a line cut on a character so that valid UTF-8 stays valid, then CR LF and
	 * the NUL that the output hooks may rely on. */
	static_assert(IRC_TAGS_MAX + IRC_LINE_MAX <= IRC_INPUT_MAX, "a tagged line fits the buffer");
	char buf[IRC_INPUT_MAX + 1];
	if (tags.size() > IRC_TAGS_MAX || limit > IRC_INPUT_MAX - tags.size())
		tags = {};
	size_t n = tags.size();
	if (n)
		memcpy(buf, tags.data(), n);
	while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
		line.remove_suffix(1);
	size_t body = utf8_cut(line, limit - 2);
	memcpy(buf + n, line.data(), body);
	n += body;
	buf[n++] = '\r';
	buf[n++] = '\n';
	buf[n] = '\0';

	char *data = buf;
	int length = int(n);
	loop_spend(1);
	Client *source = from ? &from->client : nullptr;
	hooks_run_all<HOOKTYPE_PACKET>(source, &to->client, &to->client, &data, &length);
	if (!data || length <= 0)
		return;
	dbuf_put(&to->local.send_queue, data, size_t(length));
	if (to->local.send_queue.length > sendq_limit(to) && !is_dead(to)) {
		dead_socket(&to->client, "Max SendQ exceeded");
		return;
	}
	if (!to->write_blocked && !to->in_pending) {
		to->in_pending = true;
		to->pending_since = now_us();
		to->pending_at = pending.size();
		pending.push_back(to);
		loop_spend(WRITE_UNITS);
	}
}

/* Behind the lines that wait for the client, if any, so that none overtakes another. A client whose exit waits for
 * them is past its end: as for a closing one, nothing new is queued. */
static void queue_line(ClientRec *to, std::string_view tags, std::string_view line, size_t limit, ClientRec *from)
{
	if (to->exit_deferred || fanout_behind(to, tags, line, limit, from))
		return;
	queue_line_now(to, tags, line, limit, from);
}

void send_line(ClientRec *to, std::string_view line, ClientRec *from, const OutTags *tags)
{
	queue_line(to, tags_for(to, tags), line, IRC_LINE_MAX, from);
}

void send_line_tagged(ClientRec *to, std::string_view tags, std::string_view line, ClientRec *from)
{
	queue_line(to, tags, line, IRC_LINE_MAX, from);
}

void send_relayed_line(ClientRec *to, std::string_view line)
{
	queue_line(to, {}, line, IRC_INPUT_MAX, nullptr);
}

bool socket_nodelay(int fd)
{
	/* The server gathers its own writes (each queue goes out in one sendmsg once a loop pass has handled all
	 * of its input), so Nagle's algorithm would only hold a quiet server's answer back until the peer's
	 * delayed ACK, up to 40 ms. */
	int one = 1;
	return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

void flush_pending()
{
	/* A loop that did not sleep as long as the hold is busy: its clients' output may wait up to the hold, so that
	 * the lines of several passes go out in one write. A quiet loop sends at once. */
	const int64_t hold = g.settings.output_hold;
	const bool holding = hold > 0 && loop_slept_us() < hold;
	const int64_t now = holding ? now_us() : 0;
	flushing.swap(pending);
	for (ClientRec *c : flushing) {
		if (!c)
			continue;
		if (c->fd < 0) {
			c->in_pending = false;
			continue;
		}
		if (holding && now - c->pending_since < hold && c->local.send_queue.length < OUTPUT_HOLD_BYTES) {
			c->pending_at = pending.size();
			pending.push_back(c);
			loop_wake_by(c->pending_since + hold);
			continue;
		}
		c->in_pending = false;
		send_queued(&c->client);
	}
	flushing.clear();
}

void forget_pending(ClientRec *c)
{
	/* Its place is emptied, not erased: a list of thousands would move for each of thousands of exits. The list
	 * being flushed may hold it as well, at the place it had. */
	for (std::vector<ClientRec *> *list : {&pending, &flushing})
		if (c->in_pending && c->pending_at < list->size() && (*list)[c->pending_at] == c)
			(*list)[c->pending_at] = nullptr;
	c->in_pending = false;
}

} // namespace qrvn

namespace
{

/* Blocks handed to one sendmsg: 64 blocks are 254 KiB, more than a socket's send buffer usually takes. */
constexpr size_t SEND_IOVECS = 64;

/* The queue's head as far as one sendmsg takes it, so that a flush is one segment train and not one send per
 * block. */
qrvn::IoResult send_plain(qrvn::ClientRec *c, size_t &sent, std::string &error)
{
	struct iovec iov[SEND_IOVECS];
	struct msghdr msg {
	};
	msg.msg_iov = iov;
	msg.msg_iovlen = qrvn::dbuf_gather(&c->local.send_queue, iov, SEND_IOVECS);
	for (;;) {
		ssize_t w = sendmsg(c->fd, &msg, MSG_NOSIGNAL);
		if (w >= 0) {
			sent = size_t(w);
			return qrvn::IoResult::Done;
		}
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return qrvn::IoResult::WantWrite;
		error = strerror(errno);
		return qrvn::IoResult::Failed;
	}
}

/* A TLS record carries at most 16 KiB of data (RFC 8446 5.1). */
constexpr size_t TLS_RECORD_DATA = 16384;

/* The blocks at the queue's head copied together up to a full record, so that a burst goes out as full
 * records, one write each, and not as a record and a write per block. A retry after a blocked write copies the
 * same head again, at least as long as before, as SSL_write requires. */
qrvn::IoResult send_tls(qrvn::ClientRec *c, size_t &sent, std::string &error)
{
	const DBuf *queue = &c->local.send_queue;
	const char *data;
	size_t n = qrvn::dbuf_peek(queue, &data);
	if (n < queue->length && n < TLS_RECORD_DATA) {
		static char record[TLS_RECORD_DATA];
		n = qrvn::dbuf_copy(queue, record, sizeof record);
		data = record;
	}
	qrvn::IoResult r = qrvn::tls_write(c->ssl, data, n, sent, error);
	/* A write that blocked may have sealed these bytes in a record already partly on the wire: they go out as
	 * they are on the retry, which must hand them over again. */
	c->tls_begun = r == qrvn::IoResult::WantWrite || r == qrvn::IoResult::WantRead ? n : 0;
	return r;
}

} // namespace

int send_queued(Client *client)
{
	qrvn::ClientRec *c = qrvn::rec(client);
	if (!c || c->fd < 0)
		return -1;
	if (c->tls_handshaking)
		return 0;
	DBuf *q = &client->local->send_queue;
	c->write_wants_read = false;
	while (q->length) {
		size_t sent = 0;
		std::string error;
		qrvn::IoResult r = c->ssl ? send_tls(c, sent, error) : send_plain(c, sent, error);
		if (r == qrvn::IoResult::Done) {
			qrvn::dbuf_delete(q, sent);
			c->output_counter += sent;
			continue;
		}
		if (r == qrvn::IoResult::WantWrite || r == qrvn::IoResult::WantRead) {
			c->write_blocked = true;
			c->write_wants_read = r == qrvn::IoResult::WantRead;
			qrvn::client_update_events(c);
			if (c->relay)
				qrvn::gateway_client_drained(c);
			return 0;
		}
		qrvn::dbuf_clear(q);
		if (!qrvn::is_dead(c))
			qrvn::client_end(
			    client,
			    ("Write error: " + (error.empty() ? std::string("connection closed") : error)).c_str(),
			    CLOSE_KIND_GONE);
		return -1;
	}
	if (c->write_blocked) {
		c->write_blocked = false;
		qrvn::client_update_events(c);
	}
	if (c->relay)
		qrvn::gateway_client_drained(c);
	return 1;
}
