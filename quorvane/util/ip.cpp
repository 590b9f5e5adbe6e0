// Address text checks of the host.
#include "host/quorvane.h"

#include <arpa/inet.h>

int is_valid_ip(const char *ip)
{
	unsigned char addr[16];
	return inet_pton(AF_INET, ip, addr) == 1 || inet_pton(AF_INET6, ip, addr) == 1;
}
