/* The Winsock subset that the polling loop uses: sockets are file descriptors. */
#ifndef KOINPUT_PLATFORM_WINSOCK2_H
#define KOINPUT_PLATFORM_WINSOCK2_H

#include "windows.h"

#include <arpa/inet.h> /* htons, htonl: the C library has them */

typedef UINT_PTR SOCKET;
typedef HANDLE WSAEVENT;

#define INVALID_SOCKET ((SOCKET)(~0))
#define SOCKET_ERROR (-1)
#define WSA_INVALID_EVENT ((WSAEVENT)NULL)

#define FD_READ_BIT 0
#define FD_READ (1 << FD_READ_BIT)
#define FD_WRITE_BIT 1
#define FD_WRITE (1 << FD_WRITE_BIT)
#define FD_OOB_BIT 2
#define FD_OOB (1 << FD_OOB_BIT)
#define FD_ACCEPT_BIT 3
#define FD_ACCEPT (1 << FD_ACCEPT_BIT)
#define FD_CONNECT_BIT 4
#define FD_CONNECT (1 << FD_CONNECT_BIT)
#define FD_CLOSE_BIT 5
#define FD_CLOSE (1 << FD_CLOSE_BIT)
#define FD_MAX_EVENTS 10

typedef struct _WSANETWORKEVENTS {
  long lNetworkEvents;
  int iErrorCode[FD_MAX_EVENTS];
} WSANETWORKEVENTS, *LPWSANETWORKEVENTS;

KOWIN_EXTERN_C_BEGIN
/* Binds the socket's read and close notifications to the event and makes the
 * socket non-blocking; a mask of 0 unbinds it. */
int WINAPI WSAEventSelect(SOCKET s, WSAEVENT event, long network_events);
/* Reports the events recorded since the last call and resets the event. */
int WINAPI WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS network_events);
BOOL WINAPI WSACloseEvent(WSAEVENT event);
int WINAPI WSAGetLastError(void);
KOWIN_EXTERN_C_END

#endif
