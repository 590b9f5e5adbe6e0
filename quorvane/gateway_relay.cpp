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
/* The most the raw output hooks can make of a line on the send queue: a text WebSocket client's UTF-8 repair
 * writes three bytes (U+FFFD) for each invalid byte, and a server's frame header takes at most 10 bytes. */
constexpr size_t OUTPUT_GROWTH = 3;
constexpr size_t FRAME_HEADER_MAX = 10;
/* How long the upstream's last lines may wait for room in the send queue of a client that reads slowly, once the
 * upstream has closed; then the client ends without them. */
constexpr int64_t LAST_LINES_WAIT_MS = 5000;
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

/* The nick that names the client in the logs and its ERROR line. */
void adopt_nick(ClientRec *c, std::string_view nick)
{
	if (nick_printable(nick))
		c->nick = nick;
}

/* One line of the client's to its upstream. */
void relay_line(Relay *r, std::string_view line, const LineParts &parts)
{
	ClientRec *c = r->client;
	if (same_word(parts.command, "QUIT"))
		r->quit_sent = true;
	/* Until the network has welcomed the client, the nick it asked for names it. */
	if (!r->welcomed && same_word(parts.command, "NICK"))
		adopt_nick(c, line_param(parts.params, 0));
	const GatewaySettings &gw = r->gw->settings;
	if (same_word(parts.command, "USER") && (!gw.username.empty() || !gw.realname.empty())) {
		const std::string ip = c->client.ip ? c->client.ip : "";
		TemplateValues values{address_hex(ip), c->nick, r->hostname.empty() ? webirc_address(ip) : r->hostname};
		r->out.append(user_line(line, gw, values));
	} else {
		r->out.append(line);
	}
	r->out.append("\r\n");
}

/* Whether the gateway's throttle lets one more line of the client's go at now (ms). The lines may come a
 * second's worth at once, then one each 1/N s: each line moves the time the client's allowance is used up to by
 * 1/N s, and a line waits while that time is more than a second ahead. */
bool throttle_allows(Relay *r, int64_t now)
{
	const int rate = r->gw->settings.throttle;
	if (!rate)
		return true;
	const int64_t now_us = now * 1000;
	const int64_t step = 1000000 / rate;
	const int64_t used_up = std::max(r->throttle_until, now_us);
	if (used_up + step - now_us > 1000000)
		return false;
	r->throttle_until = used_up + step;
	return true;
}

void on_throttle(void *arg)
{
	Relay *r = static_cast<Relay *>(arg);
	r->throttle_timer = 0;
	if (!is_dead(r->client))
		gateway_client_input(r->client);
}

/* The held lines wait in the client's receive queue, within its class's recvq, until the allowance has room. */
void hold_for_throttle(Relay *r)
{
	if (r->throttle_timer)
		return;
	const int64_t step = 1000000 / r->gw->settings.throttle;
	const int64_t at_us = r->throttle_until + step - 1000000;
	r->throttle_timer = loop_timer_add((at_us + 999) / 1000, on_throttle, r);
}

/* A QUIT among the lines the throttle still held, whose reason the upstream should hear; empty when none. */
std::string_view held_quit(std::string_view queue)
{
	size_t start = 0;
	std::string_view line;
	while (irc_next_line(queue, start, line))
		if (is_command(line, "QUIT"))
			return line;
	return {};
}

/* Whether the client's send queue takes the line whatever its hooks make of it. An empty queue takes any line:
 * one longer than the whole queue may be is the send queue's own limit to judge. */
bool has_room(const ClientRec *c, std::string_view line)
{
	size_t queued = c->local.send_queue.length;
	size_t most = (std::min(line.size(), IRC_INPUT_MAX) + 2) * OUTPUT_GROWTH + FRAME_HEADER_MAX;
	return queued == 0 || queued + most <= sendq_limit(c);
}

/* The gateway alone introduces its clients: a client's own WEBIRC would let it choose the address the upstream
 * shows. Dropped, and logged once a client. */
void drop_webirc(Relay *r)
{
	if (r->webirc_dropped)
		return;
	r->webirc_dropped = true;
	ClientRec *c = r->client;
	do_quorvane_log(ULOG_WARNING, "gateway", "CLIENT_WEBIRC_DROPPED", &c->client,
	                "dropped the WEBIRC line of the client at $address: the gateway introduces its clients itself",
	                log_data_string("address", c->client.ip ? c->client.ip : ""), nullptr);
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

/* What the relay learns from an upstream line: its ERROR text, and the nick the network knows the client by. */
void note_upstream_line(Relay *r, std::string_view line)
{
	LineParts parts = line_parts(line);
	r->last_was_error = same_word(parts.command, "ERROR");
	if (r->last_was_error) {
		r->last_error = std::string(line_param(parts.params, 0));
		return;
	}
	ClientRec *c = r->client;
	if (parts.command == "001") {
		r->welcomed = true;
		adopt_nick(c, line_param(parts.params, 0));
		return;
	}
	if (same_word(parts.command, "NICK") && same_word(source_nick(parts.source), c->nick))
		adopt_nick(c, line_param(parts.params, 0));
}

/* One upstream line to the client, after the relay has learnt from it. */
void pass_to_client(Relay *r, std::string_view line)
{
	ClientRec *c = r->client;
	const uint64_t at = c->output_counter + c->local.send_queue.length;
	note_upstream_line(r, line);
	if (r->last_was_error)
		r->error_at = at;
	send_relayed_line(c, line);
}

/* Ends the client after the closed upstream's last lines: those still waiting for room are dropped. */
void end_after_upstream(Relay *r)
{
	ClientRec *c = r->client;
	loop_timer_cancel(r->timeout);
	r->timeout = 0;
	if (!r->waiting_room && !r->in.empty() && !is_dead(c)) {
		pass_to_client(r, r->in);
	}
	r->in.clear();
	const std::string &why = r->upstream_gone;
	const std::string reason = r->last_was_error ? r->last_error : why;
	log_ended(r, "upstream", reason);
	/* The upstream's ERROR line is the client's last line; without one, the exit says why. */
	c->told_why = r->last_was_error;
	c->told_at = r->error_at;
	client_end(&c->client, r->last_was_error ? reason.c_str() : ("Upstream " + why).c_str(), CLOSE_KIND_NORMAL);
}

void on_last_lines_timeout(void *arg)
{
	Relay *r = static_cast<Relay *>(arg);
	r->timeout = 0;
	if (!is_dead(r->client))
		end_after_upstream(r);
}

/* The upstream's lines that wait for room in the client's send queue still reach it, within LAST_LINES_WAIT_MS. */
void upstream_closed(Relay *r, const std::string &why)
{
	close_attempt(r);
	r->upstream_gone = why;
	if (!r->waiting_room || is_dead(r->client)) {
		end_after_upstream(r);
		return;
	}
	loop_timer_cancel(r->timeout);
	r->timeout = loop_timer_add(now_ms() + LAST_LINES_WAIT_MS, on_last_lines_timeout, r);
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

/* Sends the complete lines of text to the client while its send queue has room for each; the bytes they took.
 * A line without room is left in text with those after it, and waiting_room is set. */
size_t send_lines(Relay *r, std::string_view text)
{
	ClientRec *c = r->client;
	size_t start = 0;
	for (size_t next = 0; !is_dead(c); start = next) {
		std::string_view line;
		if (!irc_next_line(text, next, line))
			break;
		if (line.empty())
			continue;
		if (!has_room(c, line)) {
			r->waiting_room = true;
			break;
		}
		pass_to_client(r, line);
	}
	return start;
}

void pause_if_full(Relay *r)
{
	ClientRec *c = r->client;
	if (r->waiting_room || c->local.send_queue.length > sendq_limit(c) / SENDQ_PAUSE_DIVISOR)
		r->reading_paused = true;
}

/* The lines of one read. They are taken from the read in place; only a line still unfinished at its end is
 * kept, to be completed by the next read, or the lines from the first without room in the client's send queue. */
void deliver_lines(Relay *r, std::string_view data)
{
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
	else
		r->in.append(data);
	/* Without a line end in sight, an endless line must not grow without bound. */
	if (!r->waiting_room && r->in.size() > IRC_INPUT_MAX)
		r->in.resize(IRC_INPUT_MAX);
	release_room(r->in);
	pause_if_full(r);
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

/* Once the client's send queue has drained: the lines that waited for room, then the upstream's reads again. */
void on_room(void *arg)
{
	Relay *r = static_cast<Relay *>(arg);
	ClientRec *c = r->client;
	r->room_timer = 0;
	if (is_dead(c))
		return;
	if (r->waiting_room) {
		r->waiting_room = false;
		r->in.erase(0, send_lines(r, r->in));
		if (is_dead(c) || r->waiting_room)
			return;
	}
	if (!r->upstream_gone.empty()) {
		end_after_upstream(r);
		return;
	}
	pause_if_full(r);
	if (r->reading_paused && c->local.send_queue.length > sendq_limit(c) / SENDQ_RESUME_DIVISOR)
		return;
	r->reading_paused = false;
	update_events(r);
	/* Bytes TLS already decrypted raise no readiness event of their own. */
	if (r->ssl && SSL_pending(r->ssl) > 0)
		upstream_read(r);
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
	/* A client that has said nothing costs its upstream nothing: the relay starts at its first line. */
	if (r->stage == Stage::Waiting && !r->spoke) {
		r->spoke = irc_holds_line(c->recvq);
		if (r->spoke)
			gateway_client_progress(c);
		return;
	}
	if (r->stage != Stage::Relaying || r->fd < 0)
		return;
	const int64_t now = now_ms();
	size_t start = 0;
	bool held = false;
	for (size_t next = 0; !held; start = next) {
		std::string_view line;
		if (!irc_next_line(c->recvq, next, line))
			break;
		if (line.empty())
			continue;
		LineParts parts = line_parts(line);
		if (same_word(parts.command, "WEBIRC")) {
			drop_webirc(r);
			continue;
		}
		held = !throttle_allows(r, now);
		if (held)
			break;
		relay_line(r, line, parts);
	}
	c->recvq.erase(0, start);
	/* Only an unfinished line is left when nothing is held: an endless one must not grow without bound. */
	if (!held && c->recvq.size() > IRC_INPUT_MAX)
		c->recvq.resize(IRC_INPUT_MAX);
	if (held)
		hold_for_throttle(r);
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
	if (!r->reading_paused || r->room_timer || is_dead(c))
		return;
	if (c->local.send_queue.length > sendq_limit(c) / SENDQ_RESUME_DIVISOR)
		return;
	/* In the next pass: the send queue may be draining in this pass's last flush, which would leave lines queued
	 * now until the loop wakes for something else. */
	r->room_timer = loop_timer_add(now_ms(), on_room, r);
}

void gateway_client_gone(ClientRec *c, const std::string &reason)
{
	Relay *r = c->relay;
	c->relay = nullptr;
	lusers_recount(c);
	if (r->flush_waiting)
		std::erase(flush_list, r);
	if (r->stage == Stage::Relaying && r->fd >= 0) {
		if (!r->quit_sent) {
			std::string_view quit = held_quit(c->recvq);
			r->out += quit.empty() ? "QUIT :" + reason : std::string(quit);
			r->out += "\r\n";
		}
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
	loop_timer_cancel(r->room_timer);
	loop_timer_cancel(r->throttle_timer);
	delete r;
}

bool gateway_relaying(const ClientRec *c)
{
	return c->relay && c->relay->stage == Stage::Relaying;
}

/* The upstream's lines behind a send queue that does not move would wait for ever: neither the upstream's pings nor
 * its ERROR could reach the client, and nothing else would end it. */
void gateway_tick(ClientRec *c, time_t now)
{
	Relay *r = c->relay;
	if (!r->reading_paused || !c->local.send_queue.length || c->output_counter != r->stall_output) {
		r->stall_output = c->output_counter;
		r->stall_since = now;
		return;
	}
	const int freq = c->local.connection_class ? c->local.connection_class->ping_frequency : 90;
	if (now - r->stall_since >= 2 * time_t(freq))
		dead_socket(&c->client, "Max SendQ exceeded");
}

} // namespace qrvn
