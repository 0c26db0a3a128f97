// What the rest of the platform layer needs to know about windows.
#pragma once

#include <windows.h>

#include <thread>

namespace koplatform {

// True for a window that exists and was created by the calling thread.
bool window_of_this_thread(HWND window);
bool window_exists(HWND window);
// The thread that created the window; no thread's id when there is no such window.
std::thread::id window_thread(HWND window);
// The window's procedure, or null with ERROR_INVALID_WINDOW_HANDLE.
WNDPROC window_procedure(HWND window);

} // namespace koplatform
