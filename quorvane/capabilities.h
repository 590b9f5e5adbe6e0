/* The capabilities a client may turn on with CAP REQ: their bits and their names, which the configuration may
 * also name (set::disabled-capabilities). */
#ifndef QUORVANE_CAPABILITIES_H
#define QUORVANE_CAPABILITIES_H

#include "quorvane/config_values.h"

namespace qrvn
{

enum Capability : unsigned {
	CAP_SERVER_TIME = 1u << 0,
	CAP_MESSAGE_TAGS = 1u << 1,
	CAP_ECHO_MESSAGE = 1u << 2,
	CAP_MULTI_PREFIX = 1u << 3,
	CAP_AWAY_NOTIFY = 1u << 4,
	CAP_EXTENDED_MONITOR = 1u << 5,
	CAP_INVITE_NOTIFY = 1u << 6,
	CAP_BATCH = 1u << 7,
	CAP_LABELED_RESPONSE = 1u << 8,
	CAP_USERHOST_IN_NAMES = 1u << 9,
	CAP_CAP_NOTIFY = 1u << 10,
	CAP_SETNAME = 1u << 11,
};

/* Every capability in the order CAP LS lists them. */
inline constexpr EnumName CAPABILITIES[] = {
    {"server-time", CAP_SERVER_TIME},
    {"message-tags", CAP_MESSAGE_TAGS},
    {"echo-message", CAP_ECHO_MESSAGE},
    {"multi-prefix", CAP_MULTI_PREFIX},
    {"away-notify", CAP_AWAY_NOTIFY},
    {"extended-monitor", CAP_EXTENDED_MONITOR},
    {"invite-notify", CAP_INVITE_NOTIFY},
    {"batch", CAP_BATCH},
    {"labeled-response", CAP_LABELED_RESPONSE},
    {"userhost-in-names", CAP_USERHOST_IN_NAMES},
    {"cap-notify", CAP_CAP_NOTIFY},
    {"setname", CAP_SETNAME},
};

} // namespace qrvn

#endif
