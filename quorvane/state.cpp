// The running server's state, which every subsystem shares, and the counts of its clients that LUSERS reports.
#include "quorvane/server.h"

#include <algorithm>

namespace qrvn
{

Server g;

namespace
{

/* The counts a client is in, as ClientRec::in_lusers records them. */
constexpr unsigned LUSERS_UNKNOWN = 1u << 0;
constexpr unsigned LUSERS_USER = 1u << 1;
constexpr unsigned LUSERS_INVISIBLE = 1u << 2;
constexpr unsigned LUSERS_OPER = 1u << 3;

unsigned lusers_due(const ClientRec *c)
{
	if (is_dead(c) || c->relay)
		return 0;
	if (!c->registered)
		return LUSERS_UNKNOWN;
	unsigned bits = LUSERS_USER;
	if (c->client.user_modes & UMODE_INVISIBLE)
		bits |= LUSERS_INVISIBLE;
	if (c->client.user_modes & UMODE_OPER)
		bits |= LUSERS_OPER;
	return bits;
}

void lusers_move(size_t &count, unsigned bit, unsigned was, unsigned now)
{
	if ((was & bit) && !(now & bit))
		count--;
	if (!(was & bit) && (now & bit))
		count++;
}

void lusers_set(ClientRec *c, unsigned now)
{
	LusersCounts &n = g.lusers;
	const unsigned was = c->in_lusers;
	lusers_move(n.unknown, LUSERS_UNKNOWN, was, now);
	lusers_move(n.users, LUSERS_USER, was, now);
	lusers_move(n.invisible, LUSERS_INVISIBLE, was, now);
	lusers_move(n.opers, LUSERS_OPER, was, now);
	c->in_lusers = now;
	g.max_users = std::max(g.max_users, n.users);
}

} // namespace

void lusers_recount(ClientRec *c)
{
	lusers_set(c, lusers_due(c));
}

void lusers_forget(ClientRec *c)
{
	lusers_set(c, 0);
}

} // namespace qrvn
