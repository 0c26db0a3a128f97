/* Serial port settings and time-outs. */
#ifndef KOINPUT_WIN32_COMM_H
#define KOINPUT_WIN32_COMM_H

#include "types.h"

#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4

#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

#define DTR_CONTROL_DISABLE 0x00
#define DTR_CONTROL_ENABLE 0x01
#define DTR_CONTROL_HANDSHAKE 0x02

#define RTS_CONTROL_DISABLE 0x00
#define RTS_CONTROL_ENABLE 0x01
#define RTS_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_TOGGLE 0x03

#define MAXDWORD 0xffffffffUL

typedef struct _DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  DWORD fAbortOnError : 1;
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
} DCB, *LPDCB;

typedef struct _COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;

KOWIN_EXTERN_C_BEGIN
/* Over the terminal settings and modem lines of a tty, which opens as a
 * Windows port does: raw, 8N1, no flow control, DTR and RTS on. GetCommState
 * reads rate, data bits, parity and its checking (fParity; fErrorChar with
 * ErrorChar 0 where a faulty byte reads as NUL), stop bits, CTS/RTS and
 * XON/XOFF flow control with their characters, and DTR and RTS; the rest as
 * the line works: binary, sending on after its own XOFF, the kernel's limits
 * of 128 bytes. SetCommState sets those and fails with
 * ERROR_INVALID_PARAMETER, changing nothing, for what a terminal cannot do:
 * DSR flow control or sensitivity, DTR handshake, RTS toggle, CTS flow
 * without RTS handshake or the reverse, input flow control that stops
 * sending after XOFF or has other limits, an error character other than NUL,
 * fNull, fAbortOnError, XonChar equal to XoffChar, a size, parity or stop
 * bits out of range. fBinary, EofChar and EvtChar have no effect. */
BOOL WINAPI GetCommState(HANDLE file, LPDCB dcb);
BOOL WINAPI SetCommState(HANDLE file, LPDCB dcb);
/* Per handle, as Windows applies them: all zero (the default) makes a read
 * wait for every byte asked for; ReadIntervalTimeout MAXDWORD with no totals
 * returns what is there at once; with ReadTotalTimeoutMultiplier MAXDWORD too,
 * the first bytes that come within ReadTotalTimeoutConstant. Otherwise a read
 * ends with what came when its total time (multiplier x bytes + constant) or
 * the gap after a byte runs out, and a write when its total time does. */
BOOL WINAPI GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
BOOL WINAPI SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
KOWIN_EXTERN_C_END

#endif
