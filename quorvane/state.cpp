// The running server's state, which every subsystem shares.
#include "quorvane/server.h"

namespace qrvn
{

Server g;

} // namespace qrvn
