// Listener configuration: checking and applying the listen::options::websocket block.
#include "websocket/websocket.h"

int websocket_config_test(ConfigFile *, ConfigNode *, int, int *)
{
	return 0;
}

int websocket_config_run_ex(ConfigFile *, ConfigNode *, int, void *)
{
	return 0;
}
