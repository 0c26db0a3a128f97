// Raw input's side of the thread's message queue: WM_INPUT messages are made
// from the records waiting for the calling thread's windows.
#pragma once

#include <windows.h>

namespace koplatform {

// The oldest WM_INPUT message for `window` (NULL: any window of the calling
// thread) as PeekMessageA returns it; with `remove` it leaves the queue and
// its record stays readable until raw_input_dispatched.
bool raw_input_message(HWND window, bool remove, MSG &msg);
// The message has been dispatched: its record is released.
void raw_input_dispatched(const MSG &msg);
// The window's waiting records are dropped and its registrations end.
void raw_input_window_destroyed(HWND window);

} // namespace koplatform
