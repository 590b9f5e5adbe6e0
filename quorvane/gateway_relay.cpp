// The gateway's relay: a client's lines to its upstream and back, each held to the other's pace, and its end.
#include "quorvane/gateway.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>

namespace qrvn
{

namespace
{

/* Bytes a client may have waiting for its upstream: more than any burst of pasted lines. Past it the client's
 * reads stop until half of them went out, so a client sending faster than its upstream takes is held by TCP. */
constexpr size_t UPSTREAM_QUEUE_LIMIT = 64 * 1024;
/* One read of the upstream: many lines of a busy channel at once. */
constexpr size_t UPSTREAM_READ_SIZE = 16384;
/* Reads per readiness event, so that one busy upstream cannot hold up the others. */
constexpr int UPSTREAM_READS_PER_EVENT = 4;
/* The upstream's reads stop while its client's send queue is past half its limit, and start again below a
 * quarter: an upstream sending faster than its client reads waits in its own send queue, not in ours. */
constexpr unsigned int SENDQ_PAUSE_DIVISOR = 2;
constexpr unsigned int SENDQ_RESUME_DIVISOR = 4;
/* An emptied buffer keeps its room up to this size: a burst's room kept by every idle relay would cost tens of
 * kilobytes a connection. */
constexpr size_t KEPT_BUFFER_ROOM = 1024;

/* Relays with bytes for their upstream from this pass: a client's frames each come as a line of their own, and
 * one write per pass instead of one per line saves a system call for each. */
std::vector<Relay *> flush_list;

void release_room(std::string &buffer)
{
	if (buffer.empty() && buffer.capacity() > KEPT_BUFFER_ROOM)
		std::string().swap(buffer);
}

/* The command word of a line, after its tags and source. */
std::string_view command_of(std::string_view line)
{
	auto skip_word = [&line] {
		size_t sp = line.find(' ');
		line.remove_prefix(sp == std::string_view::npos ? line.size() : sp);
		line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
	};
	if (!line.empty() && line[0] == '@')
		skip_word();
	if (!line.empty() && line[0] == ':')
		skip_word();
	return line.substr(0, line.find(' '));
}

bool is_command(std::string_view line, std::string_view name)
{
	std::string_view cmd = command_of(line);
	return cmd.size() == name.size() && strncasecmp(cmd.data(), name.data(), name.size()) == 0;
}

void log_ended(Relay *r, const char *side, const std::string &reason)
{
	do_quorvane_log(ULOG_INFO, "gateway", "RELAY_ENDED", r->client ? &r->client->client : nullptr,
	                "relay to upstream $upstream ($address) ended by the $side: $reason",
	                log_data_string("upstream", r->upstream.c_str()),
	                log_data_string("address", r->address.c_str()), log_data_string("side", side),
	                log_data_string("reason", reason.c_str()), nullptr);
}

bool flush_out(Relay *r, std::string &error)
{
	r->write_wants_read = false;
	while (r->out_start < r->out.size()) {
		const char *data = r->out.data() + r->out_start;
		size_t n = r->out.size() - r->out_start;
		size_t sent = 0;
		IoResult res =
		    r->ssl ? tls_write(r->ssl, data, n, sent, error) : socket_write(r->fd, data, n, sent, error);
		if (res == IoResult::Done) {
			r->out_start += sent;
			continue;
		}
		if (res == IoResult::WantWrite || res == IoResult::WantRead) {
			r->write_blocked = true;
			r->write_wants_read = res == IoResult::WantRead;
			return true;
		}
		if (error.empty())
			error = "connection closed";
		return false;
	}
	r->out.clear();
	release_room(r->out);
	r->out_start = 0;
	r->write_blocked = false;
	return true;
}

size_t out_pending(const Relay *r)
{
	return r->out.size() - r->out_start;
}

void upstream_closed(Relay *r, const std::string &why)
{
	ClientRec *c = r->client;
	if (!r->in.empty() && !is_dead(c)) {
		r->last_was_error = is_command(r->in, "ERROR");
		send_relayed_line(c, r->in);
		r->in.clear();
	}
	const std::string reason = r->last_was_error ? r->last_error : why;
	log_ended(r, "upstream", reason);
	close_attempt(r);
	/* The upstream's ERROR line is the client's last line; without one, the exit says why. */
	c->told_why = r->last_was_error;
	client_end(&c->client, r->last_was_error ? reason.c_str() : ("Upstream " + why).c_str(), CLOSE_KIND_NORMAL);
}

} // namespace

void upstream_write(Relay *r)
{
	std::string error;
	if (!flush_out(r, error)) {
		upstream_closed(r, "write error: " + error);
		return;
	}
	/* Compacted once the sent part is the larger, so that each byte moves at most once on average. */
	if (r->out_start > r->out.size() / 2 && !r->write_blocked) {
		r->out.erase(0, r->out_start);
		r->out_start = 0;
	}
	ClientRec *c = r->client;
	if (c->input_paused && out_pending(r) <= UPSTREAM_QUEUE_LIMIT / 2)
		client_pause_input(c, false);
	update_events(r);
}

namespace
{

void note_error_line(Relay *r, std::string_view line)
{
	r->last_was_error = is_command(line, "ERROR");
	if (!r->last_was_error)
		return;
	size_t colon = line.find(" :");
	r->last_error = std::string(colon == std::string_view::npos ? line : line.substr(colon + 2));
}

/* Sends the complete lines of text to the client; the bytes they took. */
size_t send_lines(Relay *r, std::string_view text)
{
	ClientRec *c = r->client;
	size_t start = 0;
	std::string_view line;
	while (!is_dead(c) && irc_next_line(text, start, line)) {
		if (line.empty())
			continue;
		note_error_line(r, line);
		send_relayed_line(c, line);
	}
	return start;
}

/* The lines of one read. They are taken from the read in place; only a line still unfinished at its end is
 * kept, to be completed by the next read. */
void deliver_lines(Relay *r, std::string_view data)
{
	ClientRec *c = r->client;
	if (!r->in.empty()) {
		size_t take = 0;
		std::string_view first;
		if (!irc_next_line(data, take, first))
			take = data.size();
		r->in.append(data.substr(0, take));
		data.remove_prefix(take);
		r->in.erase(0, send_lines(r, r->in));
	}
	if (r->in.empty())
		r->in.assign(data.substr(send_lines(r, data)));
	/* Without a line end in sight, an endless line must not grow without bound. */
	if (r->in.size() > IRC_INPUT_MAX)
		r->in.resize(IRC_INPUT_MAX);
	release_room(r->in);
	if (c->local.send_queue.length > sendq_limit(c) / SENDQ_PAUSE_DIVISOR)
		r->reading_paused = true;
}

void upstream_read(Relay *r)
{
	static char buf[UPSTREAM_READ_SIZE];
	ClientRec *c = r->client;
	r->read_wants_write = false;
	for (int i = 0; i < UPSTREAM_READS_PER_EVENT && !is_dead(c); i++) {
		size_t got = 0;
		std::string error;
		IoResult res = r->ssl ? tls_read(r->ssl, buf, sizeof buf, got, error)
		                      : socket_read(r->fd, buf, sizeof buf, got, error);
		if (res == IoResult::Closed) {
			upstream_closed(r, "closed the connection");
			return;
		}
		if (res == IoResult::Failed) {
			upstream_closed(r, "read error: " + error);
			return;
		}
		if (res == IoResult::WantWrite)
			r->read_wants_write = true;
		if (res != IoResult::Done)
			break;
		deliver_lines(r, std::string_view(buf, got));
		bool more = got == sizeof buf || (r->ssl && SSL_pending(r->ssl) > 0);
		if (r->reading_paused || !more)
			break;
	}
	update_events(r);
}

} // namespace

void relay_event(Relay *r, uint32_t events)
{
	ClientRec *c = r->client;
	bool hangup = events & (EPOLLHUP | EPOLLERR);
	bool readable = (events & EPOLLIN) || hangup;
	bool writable = events & EPOLLOUT;
	if (r->write_blocked && (writable || (r->write_wants_read && readable)))
		upstream_write(r);
	if (is_dead(c) || r->fd < 0)
		return;
	/* A paused upstream's hang-up is still read: the loop would report it again and again. */
	if ((readable && (!r->reading_paused || hangup)) || (r->read_wants_write && writable))
		upstream_read(r);
}

void gateway_client_input(ClientRec *c)
{
	Relay *r = c->relay;
	if (r->stage != Stage::Relaying || r->fd < 0)
		return;
	size_t start = 0;
	std::string_view line;
	while (irc_next_line(c->recvq, start, line)) {
		if (line.empty())
			continue;
		if (is_command(line, "QUIT"))
			r->quit_sent = true;
		r->out.append(line);
		r->out.append("\r\n");
	}
	c->recvq.erase(0, start);
	if (c->recvq.size() > IRC_INPUT_MAX)
		c->recvq.resize(IRC_INPUT_MAX);
	release_room(c->recvq);
	if (out_pending(r) > UPSTREAM_QUEUE_LIMIT)
		client_pause_input(c, true);
	if (!r->flush_waiting && !r->write_blocked) {
		r->flush_waiting = true;
		flush_list.push_back(r);
	}
}

void gateways_flush()
{
	std::vector<Relay *> now;
	now.swap(flush_list);
	for (Relay *r : now) {
		r->flush_waiting = false;
		if (r->fd >= 0 && !is_dead(r->client))
			upstream_write(r);
	}
}

void gateway_client_drained(ClientRec *c)
{
	Relay *r = c->relay;
	if (!r->reading_paused || is_dead(c) || r->fd < 0)
		return;
	if (c->local.send_queue.length > sendq_limit(c) / SENDQ_RESUME_DIVISOR)
		return;
	r->reading_paused = false;
	update_events(r);
	/* Bytes TLS already decrypted raise no readiness event of their own. */
	if (r->ssl && SSL_pending(r->ssl) > 0)
		upstream_read(r);
}

void gateway_client_gone(ClientRec *c, const std::string &reason)
{
	Relay *r = c->relay;
	c->relay = nullptr;
	if (r->flush_waiting)
		std::erase(flush_list, r);
	if (r->stage == Stage::Relaying && r->fd >= 0) {
		if (!r->quit_sent)
			r->out += "QUIT :" + reason + "\r\n";
		std::string error;
		flush_out(r, error);
		log_ended(r, g.shutting_down ? "server" : "client", reason);
		/* The upstream's lines still on their way must not turn the close into a reset that loses the QUIT. */
		loop_remove(r->fd);
		tls_end(r->ssl, r->established);
		r->ssl = nullptr;
		close_after_peer(r->fd);
		r->fd = -1;
	}
	close_attempt(r);
	loop_timer_cancel(r->timeout);
	delete r;
}

bool gateway_relaying(const ClientRec *c)
{
	return c->relay && c->relay->stage == Stage::Relaying;
}

} // namespace qrvn
