/* Events and waits. */
#ifndef KOINPUT_WIN32_SYNC_H
#define KOINPUT_WIN32_SYNC_H

#include "types.h"

#define WAIT_OBJECT_0 0x00000000UL
#define WAIT_ABANDONED 0x00000080UL
#define WAIT_ABANDONED_0 0x00000080UL
#define WAIT_TIMEOUT 0x00000102UL
#define WAIT_FAILED 0xFFFFFFFFUL
#define MAXIMUM_WAIT_OBJECTS 64

#define QS_KEY 0x0001U
#define QS_MOUSEMOVE 0x0002U
#define QS_MOUSEBUTTON 0x0004U
#define QS_POSTMESSAGE 0x0008U
#define QS_TIMER 0x0010U
#define QS_PAINT 0x0020U
#define QS_SENDMESSAGE 0x0040U
#define QS_HOTKEY 0x0080U
#define QS_ALLPOSTMESSAGE 0x0100U
#define QS_RAWINPUT 0x0400U
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_ALLEVENTS | QS_SENDMESSAGE)

KOWIN_EXTERN_C_BEGIN
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCSTR name);
BOOL WINAPI SetEvent(HANDLE event);
BOOL WINAPI ResetEvent(HANDLE event);
DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);
/* Only input that came after the thread last looked at its queue (PeekMessage,
 * GetQueueStatus) ends a wait. With wait_all, the wait ends when every object
 * is signalled and such input has come, both at once: WAIT_OBJECT_0. The
 * pseudo-handles of the current process and thread are never signalled. */
DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all, DWORD milliseconds,
                                       DWORD wake_mask);
/* High word: the kinds queued now; low word: those new since the last look. */
DWORD WINAPI GetQueueStatus(UINT flags);
KOWIN_EXTERN_C_END

#endif
