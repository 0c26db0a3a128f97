/* The Winsock subset that the polling loop and its tests use: sockets are
 * file descriptors, and the calls that Winsock shares with the C library
 * (socket, bind, connect, accept, recv, send, shutdown, setsockopt...) are the
 * C library's. recv, recvfrom, send and sendto re-enable the network events
 * of a selected socket as on Windows. */
#ifndef KOINPUT_PLATFORM_WINSOCK2_H
#define KOINPUT_PLATFORM_WINSOCK2_H

#include "windows.h"

#include <arpa/inet.h> /* htons, htonl and the socket calls: the C library has them */
#include <sys/socket.h>

typedef UINT_PTR SOCKET;
typedef HANDLE WSAEVENT;

#define INVALID_SOCKET ((SOCKET)(~0))
#define SOCKET_ERROR (-1)
#define WSA_INVALID_EVENT ((WSAEVENT)NULL)

#define SD_RECEIVE SHUT_RD
#define SD_SEND SHUT_WR
#define SD_BOTH SHUT_RDWR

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

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

/* The 64-bit layout. */
typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char *lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

KOWIN_EXTERN_C_BEGIN
/* Binds the socket's network events to the event and makes the socket
 * non-blocking; a mask of 0 unbinds it. FD_READ, FD_WRITE and FD_CLOSE are
 * supported; other events fail with WSAEINVAL. Each event is recorded once
 * per occurrence: FD_READ on each arrival of data, unread data before it or
 * not, and again after a receive (at once if data remains); FD_WRITE once the
 * socket is connected and again only after a send that would block, once
 * there is room, whatever selections come between; FD_CLOSE once for the
 * socket, on the peer's close (error 0) or a reset (WSAECONNABORTED), unread
 * data or not. */
int WINAPI WSAEventSelect(SOCKET s, WSAEVENT event, long network_events);
/* Resets the event and reports the events recorded since the last call, with
 * the error codes of those events; the other iErrorCode entries are left as
 * they were. */
int WINAPI WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS network_events);
BOOL WINAPI WSACloseEvent(WSAEVENT event);
int WINAPI WSAGetLastError(void);
/* Ends the socket's selection and closes it. */
int WINAPI closesocket(SOCKET s);
/* Nothing to start or end here: sockets need no library state. */
int WINAPI WSAStartup(WORD version, LPWSADATA data);
int WINAPI WSACleanup(void);
KOWIN_EXTERN_C_END

#endif
