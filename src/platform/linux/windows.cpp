// Window classes, windows and the cursor, all in-process: there is no
// display, so a window is its class, title, style, rectangle and visibility,
// and its procedure receives what is sent or dispatched to it.
#include "windows.hpp"

#include "errors.hpp"
#include "guard.hpp"
#include "message_queue.hpp"

#include <strings.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace koplatform {
namespace {

// Shared by the class table and by each window of the class, and not changed once it is in the
// table.
struct WindowClass {
  ATOM atom;
  std::string name;
  WNDCLASSEXA info; // lpszClassName and lpszMenuName are not kept
};

struct Window {
  std::shared_ptr<const WindowClass> window_class;
  std::string title;
  DWORD style;
  RECT rect;
  bool visible;
  bool minimized;
  // The creating thread; DestroyWindow refuses calls from another one.
  std::thread::id thread;
};

// One lock covers both maps and both counters. It is not recursive, so it must be released before
// a window procedure runs, as a procedure may call back into the functions here that take it.
struct Windows {
  std::mutex lock;
  std::map<ATOM, std::shared_ptr<const WindowClass>> classes;
  std::map<HWND, Window> windows;
  ATOM next_atom = 0xC000; // where Windows numbers registered classes
  uintptr_t next_window = 0;
};
// The instance is never deleted, so a call made while the process is exiting still finds a live
// lock and live maps.
Windows &state() {
  static auto *instance = new Windows;
  return *instance;
}

bool same_text(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// A class argument is a name or, below 0x10000, an atom (MAKEINTATOM).
std::shared_ptr<const WindowClass> find_class(Windows &s, LPCSTR name, HINSTANCE instance) {
  // The caller holds the lock of `s`. The instance must match for an atom as well as for a name,
  // and a value up to 0xFFFF is compared as a number and never read as a string.
  const auto value = reinterpret_cast<uintptr_t>(name);
  for (const auto &[atom, window_class] : s.classes) {
    if (window_class->info.hInstance != instance) {
      continue;
    }
    if (value <= 0xFFFF ? atom == value : same_text(window_class->name, name)) {
      return window_class;
    }
  }
  return nullptr;
}

// Has a lock of its own, so cursor calls do not wait for window calls.
struct Cursor {
  std::mutex lock;
  POINT position{0, 0};
  int display_count = 0; // a mouse is present: the cursor starts visible
};
Cursor &cursor() {
  static auto *instance = new Cursor;
  return *instance;
}

// The right and bottom edges lie outside the rectangle: with left 0 and right 100, an x of 150
// becomes 99. For an empty rectangle the inner max keeps the upper bound from falling below the
// lower one, which std::clamp does not allow.
void clamp_into(POINT &point, const RECT &rect) {
  point.x = std::clamp(point.x, rect.left, std::max(rect.left, rect.right - 1));
  point.y = std::clamp(point.y, rect.top, std::max(rect.top, rect.bottom - 1));
}

} // namespace

// Hands the procedure out instead of calling it, so that the caller runs it after the lock is
// released.
WNDPROC window_procedure(HWND window) {
  Windows &s = state();
  std::lock_guard guard(s.lock);
  const auto found = s.windows.find(window);
  if (found == s.windows.end()) {
    fail(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return found->second.window_class->info.lpfnWndProc;
}

bool window_exists(HWND window) {
  Windows &s = state();
  std::lock_guard guard(s.lock);
  return s.windows.contains(window);
}

// An unknown window gives the default id, which equals that of no running thread, so
// window_of_this_thread is false for it.
std::thread::id window_thread(HWND window) {
  Windows &s = state();
  std::lock_guard guard(s.lock);
  const auto found = s.windows.find(window);
  return found != s.windows.end() ? found->second.thread : std::thread::id();
}

bool window_of_this_thread(HWND window) { return window_thread(window) == std::this_thread::get_id(); }

} // namespace koplatform

using namespace koplatform;

extern "C" ATOM WINAPI RegisterClassExA(const WNDCLASSEXA *wndclass) try {
  // The class name has to be a real string here, since it is copied below; a value up to 0xFFFF
  // would be an atom.
  if (wndclass == nullptr || wndclass->cbSize != sizeof(WNDCLASSEXA) || wndclass->lpfnWndProc == nullptr ||
      wndclass->lpszClassName == nullptr || reinterpret_cast<uintptr_t>(wndclass->lpszClassName) <= 0xFFFF) {
    fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Windows &s = state();
  std::lock_guard guard(s.lock);
  // A duplicate is the same name, case ignored, under the same instance; another instance may
  // register that name too.
  if (find_class(s, wndclass->lpszClassName, wndclass->hInstance)) {
    fail(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  // An ATOM has 16 bits: after 0xFFFF has been given out the counter wraps to 0 and stays there,
  // so numbers run from 0xC000 for 16384 registrations and none is used twice, even after a class
  // is unregistered.
  if (s.next_atom == 0) {
    fail(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  auto window_class = std::make_shared<WindowClass>(WindowClass{s.next_atom++, wndclass->lpszClassName, *wndclass});
  // These pointers belong to the caller and may dangle after the call; the name lives on as the
  // copy in `name`.
  window_class->info.lpszClassName = nullptr;
  window_class->info.lpszMenuName = nullptr;
  s.classes.emplace(window_class->atom, window_class);
  return window_class->atom;
} catch (...) { return win32_failure(ATOM{0}); }

extern "C" BOOL WINAPI UnregisterClassA(LPCSTR class_name, HINSTANCE instance) try {
  if (class_name == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  Windows &s = state();
  std::lock_guard guard(s.lock);
  const auto window_class = find_class(s, class_name, instance);
  if (!window_class) {
    return fail(ERROR_CLASS_DOES_NOT_EXIST);
  }
  // Windows point at the very class object found above, so comparing pointers is enough. The check
  // and the erase happen under one lock, so no window of the class can appear in between.
  for (const auto &[handle, window] : s.windows) {
    if (window.window_class == window_class) {
      return fail(ERROR_CLASS_HAS_WINDOWS);
    }
  }
  s.classes.erase(window_class->atom);
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

extern "C" HWND WINAPI CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x,
                                       int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                                       LPVOID param) try {
  if (class_name == nullptr) {
    fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Checked before the block below takes the lock, because window_exists takes the same one. The
  // parent is passed on to the procedure but not kept in the Window.
  if (parent != nullptr && !window_exists(parent)) {
    fail(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  HWND handle;
  std::shared_ptr<const WindowClass> window_class;
  {
    Windows &s = state();
    std::lock_guard guard(s.lock);
    window_class = find_class(s, class_name, instance);
    if (!window_class) {
      fail(ERROR_CLASS_DOES_NOT_EXIST);
      return nullptr;
    }
    // A default x makes y 0 as well, whatever was passed; width does the same for height.
    if (x == CW_USEDEFAULT) {
      x = y = 0;
    }
    if (width == CW_USEDEFAULT) {
      width = height = 0;
    }
    // Never reused, so a stale handle never reaches a newer window.
    handle = reinterpret_cast<HWND>(0x10000 + ++s.next_window * 4);
    // The window is in the map before its first message, so the procedure can already use the
    // handle. Handles go up in steps of 4 from 0x10004.
    s.windows.emplace(handle, Window{window_class, window_name != nullptr ? window_name : "", style,
                                     RECT{x, y, x + width, y + height}, (style & WS_VISIBLE) != 0,
                                     (style & WS_MINIMIZE) != 0, std::this_thread::get_id()});
  }
  // Position and size are those after the defaults were replaced, whereas the class is passed on
  // as given and may therefore be an atom.
  CREATESTRUCTA create{};
  create.lpCreateParams = param;
  create.hInstance = instance;
  create.hMenu = menu;
  create.hwndParent = parent;
  create.cy = height;
  create.cx = width;
  create.y = y;
  create.x = x;
  create.style = static_cast<LONG>(style);
  create.lpszName = window_name;
  create.lpszClass = class_name;
  create.dwExStyle = ex_style;
  const WNDPROC procedure = window_class->info.lpfnWndProc;
  const auto create_lparam = reinterpret_cast<LPARAM>(&create);
  // WM_CREATE is sent only if WM_NCCREATE did not return FALSE. When either one refuses,
  // DestroyWindow takes the window out again, and the procedure then gets WM_DESTROY and
  // WM_NCDESTROY as well.
  if (procedure(handle, WM_NCCREATE, 0, create_lparam) == FALSE || procedure(handle, WM_CREATE, 0, create_lparam) == -1) {
    DestroyWindow(handle);
    fail(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return handle;
} catch (...) { return win32_failure(HWND{}); }

extern "C" BOOL WINAPI DestroyWindow(HWND window) try {
  if (!window_exists(window)) {
    return fail(ERROR_INVALID_WINDOW_HANDLE);
  }
  if (!window_of_this_thread(window)) {
    return fail(ERROR_ACCESS_DENIED);
  }
  // Fetched once for both messages. The window stays in the map while they are handled, so the
  // procedure can still look it up; it is erased only afterwards.
  const WNDPROC procedure = window_procedure(window);
  procedure(window, WM_DESTROY, 0, 0);
  procedure(window, WM_NCDESTROY, 0, 0);
  {
    Windows &s = state();
    std::lock_guard guard(s.lock);
    s.windows.erase(window);
  }
  // Called after the block above has released the lock, so the message queue code does not run
  // under it.
  message_queue_window_destroyed(window);
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

// The result tells whether the window was visible before, not whether the call worked: showing a
// hidden window returns FALSE.
extern "C" BOOL WINAPI ShowWindow(HWND window, int command) try {
  Windows &s = state();
  std::lock_guard guard(s.lock);
  const auto found = s.windows.find(window);
  if (found == s.windows.end()) {
    return fail(ERROR_INVALID_WINDOW_HANDLE);
  }
  Window &w = found->second;
  const bool was_visible = w.visible;
  switch (command) {
  case SW_HIDE:
    w.visible = false;
    break;
  case SW_SHOWMINIMIZED:
  case SW_MINIMIZE:
  case SW_SHOWMINNOACTIVE:
    w.visible = true;
    w.minimized = true;
    break;
  // Maximizing is not recorded: it only makes the window visible and ends a minimized state,
  // leaving the rectangle as it was.
  case SW_SHOWNORMAL:
  case SW_SHOWMAXIMIZED:
  case SW_RESTORE:
  case SW_SHOWDEFAULT:
    w.visible = true;
    w.minimized = false;
    break;
  default: // SW_SHOW, SW_SHOWNA, SW_SHOWNOACTIVATE keep the window's state
    w.visible = true;
    break;
  }
  return was_visible ? TRUE : FALSE;
} catch (...) { return win32_failure(FALSE); }

// A null class or title matches any window, and hidden windows count too. The map is ordered by
// handle and handles only grow, so the oldest match is returned. Unlike find_class, this does not
// compare the instance.
extern "C" HWND WINAPI FindWindowA(LPCSTR class_name, LPCSTR window_name) try {
  Windows &s = state();
  std::lock_guard guard(s.lock);
  const auto atom = reinterpret_cast<uintptr_t>(class_name);
  for (const auto &[handle, window] : s.windows) {
    const bool class_matches = class_name == nullptr || (atom <= 0xFFFF ? window.window_class->atom == atom
                                                                        : same_text(window.window_class->name, class_name));
    if (class_matches && (window_name == nullptr || same_text(window.title, window_name))) {
      return handle;
    }
  }
  fail(ERROR_FILE_NOT_FOUND);
  return nullptr;
} catch (...) { return win32_failure(HWND{}); }

extern "C" BOOL WINAPI GetWindowRect(HWND window, LPRECT rect) try {
  if (rect == nullptr) {
    return fail(ERROR_NOACCESS);
  }
  Windows &s = state();
  std::lock_guard guard(s.lock);
  const auto found = s.windows.find(window);
  if (found == s.windows.end()) {
    return fail(ERROR_INVALID_WINDOW_HANDLE);
  }
  *rect = found->second.rect;
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

extern "C" LRESULT WINAPI DefWindowProcA(HWND, UINT message, WPARAM, LPARAM) {
  // Creation goes on; everything else needs nothing done for a window without a display.
  return message == WM_NCCREATE ? TRUE : 0;
}

extern "C" BOOL WINAPI GetCursorPos(LPPOINT point) try {
  if (point == nullptr) {
    return fail(ERROR_NOACCESS);
  }
  Cursor &c = cursor();
  std::lock_guard guard(c.lock);
  *point = c.position;
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

// The rectangle is not remembered, so a null one has nothing to lift. With a rectangle from 0 to
// 100 on both axes, a cursor at 0,0 stays where it is.
extern "C" BOOL WINAPI ClipCursor(const RECT *rect) try {
  // Nothing moves the cursor here, so a confinement only needs to bring it inside.
  if (rect != nullptr) {
    Cursor &c = cursor();
    std::lock_guard guard(c.lock);
    clamp_into(c.position, *rect);
  }
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

// Returns the count after the change: starting from 0, hiding gives -1 and showing again gives 0.
// Calls add up, so two hides need two shows.
extern "C" int WINAPI ShowCursor(BOOL show) try {
  Cursor &c = cursor();
  std::lock_guard guard(c.lock);
  c.display_count += show != FALSE ? 1 : -1;
  return c.display_count;
} catch (...) { return win32_failure(0); }
