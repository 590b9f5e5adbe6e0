// Lines for many clients, delivered across loop passes in each client's order.
#include "quorvane/server.h"

#include <algorithm>
#include <deque>

namespace qrvn
{

/* One line made for one or more clients, held once until the last of them has it. */
struct FanoutLine {
	std::string line;
	std::string tags;           /* made already, the same for every recipient (unless per_recipient) */
	OutTags event;              /* an event's tags, made for each recipient's capabilities */
	bool per_recipient = false; /* event, not tags */
	size_t limit = IRC_LINE_MAX;
	std::shared_ptr<ClientRec *> from;  /* its source while that one's record lives; null: the server */
	std::shared_ptr<ClientRec *> cause; /* whose places it takes: its source, or the client whose command made it */
	size_t waiting = 0;                 /* recipients that have yet to get it */
};

namespace
{

/* The lines one client gets in its turn: they go out in one write, which costs as much as some 24 lines, and a turn
 * this long keeps a client with a deep backlog from holding up the others for long. */
constexpr size_t CLIENT_TURN_LINES = 128;
/* What a pass gives the backlogs at least, even when its input alone filled it (a quarter of a pass): a steady flow
 * of input cannot hold them up for ever, and the pass stays near its bound. */
constexpr size_t FANOUT_MIN_SHARE = 1024;
/* The recipients of a line for many that cost as much as queueing one line: passing over one, dead or with a
 * backlog, is a cache miss or two on its record (the walk that found it is another), a quarter of a line's work
 * in a storm's profile. */
constexpr size_t RECIPIENTS_PER_UNIT = 4;
/* A backlog's vector drops the lines already queued once they are more than half of it and at least this many. */
constexpr size_t BACKLOG_COMPACT_MIN = 64;

/* The clients with a backlog, each once, in the order of their turns. */
std::deque<ClientRec *> turns;
/* The latest line held for a single client: the same line for the next client reuses it. */
FanoutLine *last_single = nullptr;
/* The places in all backlogs together. */
size_t places = 0;
/* The client whose command runs: the server's lines it makes take its places. */
ClientRec *charged = nullptr;
/* The clients held for their lines in the backlogs (HOLD_FANOUT), each once, in the order they were held. */
std::deque<ClientRec *> held_sources;

/* The client a handle names, or null once its record is freed (or for the server). */
ClientRec *holder(const std::shared_ptr<ClientRec *> &handle)
{
	return handle ? *handle : nullptr;
}

size_t backlog(const ClientRec *c)
{
	return c->deferred.size() - c->deferred_next;
}

std::shared_ptr<ClientRec *> source_of(ClientRec *from)
{
	if (!from)
		return nullptr;
	if (!from->as_source)
		from->as_source = std::make_shared<ClientRec *>(from);
	return from->as_source;
}

/* What a line from from (null: the server) holds of the client whose places it takes. */
std::shared_ptr<ClientRec *> cause_of(ClientRec *from)
{
	return source_of(from ? from : charged);
}

void defer(ClientRec *c, FanoutLine *held)
{
	held->waiting++;
	c->deferred.push_back(held);
	places++;
	if (ClientRec *cause = holder(held->cause))
		cause->deferred_out++;
	if (!c->in_backlog) {
		c->in_backlog = true;
		turns.push_back(c);
	}
	loop_work_left();
}

void release(FanoutLine *held)
{
	if (--held->waiting)
		return;
	if (held == last_single)
		last_single = nullptr;
	delete held;
}

bool same_single(const FanoutLine *held, std::string_view tags, std::string_view line, size_t limit,
                 const ClientRec *from)
{
	return !held->per_recipient && held->limit == limit && holder(held->from) == from &&
	       holder(held->cause) == (from ? from : charged) && held->line == line && held->tags == tags;
}

/* Queues up to max of c's waiting lines. */
void serve(ClientRec *c, size_t max)
{
	for (size_t n = 0; n < max && backlog(c); n++) {
		FanoutLine *held = c->deferred[c->deferred_next++];
		places--;
		if (ClientRec *cause = holder(held->cause))
			cause->deferred_out--;
		const std::string_view tags = held->per_recipient ? tags_for(c, &held->event) : held->tags;
		queue_line_now(c, tags, held->line, held->limit, holder(held->from));
		release(held);
	}
	if (!backlog(c)) {
		c->deferred.clear();
		c->deferred_next = 0;
	} else if (c->deferred_next >= BACKLOG_COMPACT_MIN && c->deferred_next * 2 > c->deferred.size()) {
		c->deferred.erase(c->deferred.begin(), c->deferred.begin() + long(c->deferred_next));
		c->deferred_next = 0;
	}
}

/* The next client's turn: its next max lines, and its exit once they are all out. */
void take_turn(size_t max)
{
	ClientRec *c = turns.front();
	turns.pop_front();
	serve(c, max);
	if (backlog(c)) {
		turns.push_back(c);
		return;
	}
	c->in_backlog = false;
	if (c->exit_deferred) {
		c->exit_deferred = false;
		client_exit(c);
	}
}

/* Whether c's lines take at most its own bound divided by share and, while it has any, the backlogs at most theirs
 * divided by share. */
bool within(const ClientRec *c, size_t share)
{
	return c->deferred_out <= FANOUT_SOURCE_LIMIT / share &&
	       (!c->deferred_out || places <= FANOUT_TOTAL_LIMIT / share);
}

/* A held source goes on once it is within half the bounds: held again at once, it would wait a pass for every
 * line. */
bool may_go_on(const ClientRec *c)
{
	return within(c, 2);
}

/* Lets the held sources that may go on run their waiting lines, in the order they were held; each checks the
 * bounds again before each line, so the ones behind see what those before them made. */
void release_sources()
{
	for (size_t n = held_sources.size(); n > 0; n--) {
		ClientRec *c = held_sources.front();
		held_sources.pop_front();
		if (is_dead(c)) {
			c->held &= ~unsigned(HOLD_FANOUT);
			continue;
		}
		if (!may_go_on(c)) {
			held_sources.push_back(c);
			continue;
		}
		client_pause_input(c, false);
		irc_hold(c, HOLD_FANOUT, false);
	}
}

} // namespace

void fanout_send(std::vector<ClientRec *> to, std::string_view line, ClientRec *from, const OutTags *tags)
{
	/* Without tags of its own a line still has one time for every recipient of server-time. */
	OutTags untagged;
	const OutTags *event = tags ? tags : &untagged;
	FanoutLine *held = nullptr;
	for (ClientRec *c : to) {
		if (is_dead(c) || c->fd < 0)
			continue;
		if (!backlog(c) && !loop_pass_full()) {
			queue_line_now(c, tags_for(c, event), line, IRC_LINE_MAX, from);
			continue;
		}
		if (!held) {
			held = new FanoutLine{std::string(line), {}, *event, true, IRC_LINE_MAX, source_of(from),
			                      cause_of(from),    0};
			/* The time it happened, not the time each recipient's turn comes. */
			if (held->event.time.empty())
				held->event.time = tags_time_now();
		}
		defer(c, held);
	}
	/* Passing over a recipient, and putting one in a backlog, is work too, if far less than a line. */
	loop_spend(to.size() / RECIPIENTS_PER_UNIT);
}

bool fanout_behind(ClientRec *c, std::string_view tags, std::string_view line, size_t limit, ClientRec *from)
{
	if (!backlog(c))
		return false;
	if (!last_single || !same_single(last_single, tags, line, limit, from))
		last_single = new FanoutLine{std::string(line), std::string(tags), {}, false, limit,
		                             source_of(from),   cause_of(from),    0};
	defer(c, last_single);
	return true;
}

bool fanout_defer_exit(ClientRec *c)
{
	if (!backlog(c))
		return false;
	c->exit_deferred = true;
	client_update_events(c);
	return true;
}

void fanout_step()
{
	const size_t before = loop_spent();
	while (!turns.empty() && (loop_spent() - before < FANOUT_MIN_SHARE || !loop_pass_full()))
		take_turn(CLIENT_TURN_LINES);
	release_sources();
	if (!turns.empty())
		loop_work_left();
}

void fanout_drain()
{
	while (!turns.empty())
		take_turn(SIZE_MAX);
}

bool fanout_idle()
{
	return turns.empty();
}

bool fanout_hold_source(ClientRec *c)
{
	if (c->held & HOLD_FANOUT)
		return true;
	if (within(c, 1))
		return false;
	irc_hold(c, HOLD_FANOUT, true);
	client_pause_input(c, true);
	held_sources.push_back(c);
	return true;
}

ClientRec *fanout_charge(ClientRec *c)
{
	ClientRec *before = charged;
	charged = c;
	return before;
}

size_t fanout_places()
{
	return places;
}

void fanout_forget(ClientRec *c)
{
	if (c->held & HOLD_FANOUT)
		held_sources.erase(std::find(held_sources.begin(), held_sources.end(), c));
	if (c->as_source)
		*c->as_source = nullptr;
	c->as_source.reset();
}

} // namespace qrvn
