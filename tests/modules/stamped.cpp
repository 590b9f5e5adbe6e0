// A module that does nothing but carry the stamps it is built with, for the server's load checks.
#include "host/quorvane.h"

#include "build_stamp.h"

extern "C" {
QRVN_EXPORT ModuleHeader Mod_Header = {"stamped", "1.0.0", "load check fixture", "The Quorvane developers",
                                       STAMP_INTERFACE};
QRVN_EXPORT extern const char Mod_Version[] = STAMP_VERSION;
QRVN_EXPORT extern const unsigned int compiler_version = STAMP_COMPILER;

QRVN_EXPORT int Mod_Init(ModuleInfo *)
{
	return 0;
}
}
