/* Window classes, windows, the thread's message queue and the cursor state.
 * Windows live in this process only; each belongs to the thread that created
 * it, and only that thread's message queue carries its messages. */
#ifndef KOINPUT_WIN32_WINDOWS_H
#define KOINPUT_WIN32_WINDOWS_H

#include "types.h"
#include "crt.h"

typedef unsigned short ATOM;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef struct HWND__ *HWND;
typedef struct HMENU__ *HMENU;
typedef struct HICON__ *HICON;
typedef HICON HCURSOR;
typedef struct HBRUSH__ *HBRUSH;

typedef LRESULT(CALLBACK *WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT *LPCRECT;

typedef struct tagWNDCLASSEXA {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXA, *PWNDCLASSEXA, *LPWNDCLASSEXA;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *PMSG, *LPMSG;

/* What WM_NCCREATE and WM_CREATE carry in lParam. */
typedef struct tagCREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTA, *LPCREATESTRUCTA;

/* A class named by its atom instead of its name. */
#define MAKEINTATOM(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))

#define WS_POPUP 0x80000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_SYSMENU 0x00080000L
#define CW_USEDEFAULT ((int)0x80000000)

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

#define PM_NOREMOVE 0x0000U
#define PM_REMOVE 0x0001U

#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_INPUT 0x00FF
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101

KOWIN_EXTERN_C_BEGIN
/* A class name is unique per module instance; 0 with ERROR_CLASS_ALREADY_EXISTS. */
ATOM WINAPI RegisterClassExA(const WNDCLASSEXA *wndclass);
/* Fails with ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while a window uses it. */
BOOL WINAPI UnregisterClassA(LPCSTR class_name, HINSTANCE instance);
/* Sends WM_NCCREATE and WM_CREATE; a window procedure that refuses either makes it fail. */
HWND WINAPI CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x, int y,
                            int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
/* Sends WM_DESTROY and WM_NCDESTROY; the window's queued messages go with it. */
BOOL WINAPI DestroyWindow(HWND window);
/* Whether the window was visible before. */
BOOL WINAPI ShowWindow(HWND window, int command);
/* NULL class or title matches any. */
HWND WINAPI FindWindowA(LPCSTR class_name, LPCSTR window_name);
BOOL WINAPI GetWindowRect(HWND window, LPRECT rect);

/* window NULL: every message of the calling thread; (HWND)-1: the thread's
 * own messages only; otherwise that window's. The messages queued here are
 * raw input's WM_INPUT; sent messages go straight to the window procedure. */
BOOL WINAPI PeekMessageA(LPMSG msg, HWND window, UINT filter_min, UINT filter_max, UINT remove);
/* No keystroke messages are queued (there is no legacy input), so there is
 * never a character to make: FALSE. */
BOOL WINAPI TranslateMessage(const MSG *msg);
LRESULT WINAPI DispatchMessageA(const MSG *msg);
LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

BOOL WINAPI GetCursorPos(LPPOINT point);
/* NULL frees the cursor. */
BOOL WINAPI ClipCursor(const RECT *rect);
/* The display counter after the change; the cursor shows while it is 0 or more. */
int WINAPI ShowCursor(BOOL show);
KOWIN_EXTERN_C_END

#endif
