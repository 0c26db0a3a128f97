/* Winsock's TCP/IP additions that the tests use: socklen_t, which the C
 * library's socket header already has. */
#ifndef KOINPUT_PLATFORM_WS2TCPIP_H
#define KOINPUT_PLATFORM_WS2TCPIP_H

#include "winsock2.h"

#include <netinet/in.h>

#endif
