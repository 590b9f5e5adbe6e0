// IRC input: splitting bytes into lines, fake lag and the receive queue, parsing a line and running its command.
#include "quorvane/irc/irc.h"

#include <algorithm>
#include <cstring>

namespace qrvn
{

/* Fake lag: each command costs this much, and commands wait once a client is this far ahead. */
constexpr int64_t LINE_LAG_MS = 500;
constexpr int64_t LAG_ALLOWANCE_MS = 10000;
/* CR LF ends a line; the empty line between its two bytes is skipped. */
constexpr const char *LINE_ENDS = "\r\n";

std::string irc_fold(std::string_view name)
{
	std::string out(name);
	for (char &ch : out)
		if (ch >= 'A' && ch <= 'Z')
			ch = char(ch - 'A' + 'a');
	return out;
}

bool irc_parse_line(char *line, IrcMessage &out)
{
	out = IrcMessage{};
	char *p = line;
	if (*p == '@') {
		out.tags = ++p;
		while (*p && *p != ' ')
			p++;
		if (*p)
			*p++ = '\0';
	}
	while (*p == ' ')
		p++;
	if (*p == ':') {
		while (*p && *p != ' ')
			p++;
		while (*p == ' ')
			p++;
	}
	if (!*p)
		return false;
	out.command = p;
	while (*p && *p != ' ')
		p++;
	while (*p) {
		while (*p == ' ')
			*p++ = '\0';
		if (!*p)
			break;
		if (*p == ':' || size_t(out.count) == IRC_MAX_PARAMS - 1) {
			/* The trailing parameter, or the rest of a line that has run out of parameters. */
			out.params[out.count++] = *p == ':' ? p + 1 : p;
			break;
		}
		out.params[out.count++] = p;
		while (*p && *p != ' ')
			p++;
	}
	for (char *q = out.command; *q; q++)
		if (*q >= 'a' && *q <= 'z')
			*q = char(*q - 'a' + 'A');
	return true;
}

bool irc_next_line(std::string_view queue, size_t &start, std::string_view &line)
{
	if (start >= queue.size())
		return false;
	/* Two memchr over the line, not find_first_of, which calls memchr on its set for every byte. A lone CR
	 * ends a line too: left inside one, it would reach other clients that split lines on it. */
	const char *from = queue.data() + start;
	const size_t left = queue.size() - start;
	const char *lf = static_cast<const char *>(memchr(from, '\n', left));
	size_t length = lf ? size_t(lf - from) : left;
	const char *cr = static_cast<const char *>(memchr(from, '\r', length));
	if (cr)
		length = size_t(cr - from);
	else if (!lf)
		return false;
	line = queue.substr(start, std::min(length, IRC_INPUT_MAX));
	start += length + 1;
	return true;
}

bool irc_holds_line(std::string_view queue)
{
	size_t start = 0;
	std::string_view line;
	while (irc_next_line(queue, start, line))
		if (!line.empty())
			return true;
	return false;
}

static void run_command(ClientRec *c, IrcMessage &m)
{
	MessageTag tags;
	if (m.tags && !tags_client_only(m.tags, tags.client_only)) {
		irc_send_numeric(c, 417, ":Input line was too long");
		return;
	}
	const CommandEntry *e = command_find(m.command);
	if (!e) {
		if (c->registered)
			irc_send_numeric(c, 421, irc::one_param(m.command) + " :Unknown command");
		else
			irc_send_numeric(c, 451, ":You have not registered");
		return;
	}
	if (!c->registered && !(e->flags & CMD_UNREGISTERED)) {
		irc_send_numeric(c, 451, ":You have not registered");
		return;
	}
	if (c->registered && !(e->flags & CMD_USER)) {
		irc_send_numeric(c, 462, ":You may not reregister");
		return;
	}
	const char *parv[IRC_MAX_PARAMS + 2] = {};
	int count = e->maxpara > 0 ? std::min(m.count, e->maxpara) : m.count;
	parv[0] = c->nick.c_str();
	for (int i = 0; i < count; i++)
		parv[i + 1] = m.params[i];
	e->func(&c->client, &tags, count + 1, parv);
}

static void run_line(ClientRec *c, char *line)
{
	IrcMessage m;
	if (!irc_parse_line(line, m))
		return;
	const bool labelled = m.tags && label_begin(c, m.tags);
	run_command(c, m);
	if (labelled)
		label_end();
}

static bool flood_control(const ClientRec *c)
{
	return c->cls && c->cls->flood_control;
}

/* Runs the complete lines waiting in the client's receive queue, until it is lagged or gone. */
static void parse_queued(ClientRec *c)
{
	size_t start = 0;
	while (!is_dead(c) && !c->held && start < c->recvq.size()) {
		if (flood_control(c) && c->lag_until > now_ms() + LAG_ALLOWANCE_MS) {
			if (!c->in_lag_list) {
				c->in_lag_list = true;
				g.lagged.push_back(c);
			}
			break;
		}
		if (fanout_hold_source(c))
			break;
		std::string_view text;
		if (!irc_next_line(c->recvq, start, text))
			break;
		if (text.empty())
			continue;
		if (flood_control(c))
			c->lag_until = std::max(c->lag_until, now_ms()) + LINE_LAG_MS;
		std::string line(text);
		ClientRec *charged_before = fanout_charge(c);
		run_line(c, line.data());
		fanout_charge(charged_before);
	}
	if (is_dead(c))
		return;
	c->recvq.erase(0, start);
	/* Without a line end in sight, an endless line must not grow without bound. */
	if (c->recvq.size() > IRC_INPUT_MAX && c->recvq.find_first_of(LINE_ENDS) == std::string::npos)
		c->recvq.resize(IRC_INPUT_MAX);
	/* Its peer left while its lines were held: they have run now, and the hang-up that waited for them ends it. */
	if (c->hung_up && !c->held && !c->in_lag_list)
		client_end(&c->client, "Connection closed", CLOSE_KIND_GONE);
}

namespace
{

/* The loop wakes by the earliest lagged client's deadline; its lines run in the pass's client_run_lagged. */
TimerId lag_timer = 0;

void wake_for_lagged(void *)
{
	lag_timer = 0;
}

void arm_lag_timer()
{
	loop_timer_cancel(lag_timer);
	lag_timer = 0;
	if (g.lagged.empty())
		return;
	int64_t at = g.lagged.front()->lag_until;
	for (const ClientRec *c : g.lagged)
		at = std::min(at, c->lag_until);
	lag_timer = loop_timer_add(at, wake_for_lagged, nullptr);
}

void run_ready_lagged()
{
	if (g.lagged.empty())
		return;
	int64_t now = now_ms();
	std::vector<ClientRec *> ready;
	for (ClientRec *c : g.lagged)
		if (c->lag_until <= now + LAG_ALLOWANCE_MS)
			ready.push_back(c);
	for (ClientRec *c : ready) {
		c->in_lag_list = false;
		g.lagged.erase(std::remove(g.lagged.begin(), g.lagged.end(), c), g.lagged.end());
		parse_queued(c);
	}
}

} // namespace

void irc_hold(ClientRec *c, HoldReason why, bool held)
{
	if (held) {
		c->held |= why;
		return;
	}
	c->held &= ~unsigned(why);
	if (!c->held && !is_dead(c))
		parse_queued(c);
}

bool irc_hang_up(ClientRec *c)
{
	/* Only a registered client's lines reach anyone: one that leaves during its registration's checks is done. */
	if (!c->registered || !c->held || !irc_holds_line(c->recvq))
		return false;
	c->hung_up = true;
	client_update_events(c);
	return true;
}

void client_run_lagged()
{
	run_ready_lagged();
	arm_lag_timer();
}

} // namespace qrvn

int process_packet(Client *client, char *readbuf, int length, int)
{
	if (!client || !client->host)
		return 0;
	qrvn::ClientRec *c = qrvn::rec(client);
	if (qrvn::is_dead(c))
		return 0;
	if (length > 0)
		c->recvq.append(readbuf, size_t(length));
	if (c->relay)
		qrvn::gateway_client_input(c);
	else
		qrvn::parse_queued(c);
	if (qrvn::is_dead(c))
		return 0;
	/* A relayed client's lines wait here until its upstream is ready, a held one's until its answer: within its
	 * class's limit in any class. One held for its lines in others' backlogs is not read meanwhile: what waits is
	 * what it sent before, and no flood of its own. */
	const bool fanout_held = c->held & qrvn::HOLD_FANOUT;
	if (((qrvn::flood_control(c) && !fanout_held) || c->relay || (c->held & qrvn::HOLD_WORKER)) &&
	    c->recvq.size() > c->local.connection_class->recv_queue_limit) {
		dead_socket(client, "Excess Flood");
		return 0;
	}
	return 1;
}

void add_fake_lag(Client *client, long msec)
{
	if (!client || !client->host)
		return;
	qrvn::ClientRec *c = qrvn::rec(client);
	c->lag_until = std::max(c->lag_until, qrvn::now_ms()) + msec;
}
