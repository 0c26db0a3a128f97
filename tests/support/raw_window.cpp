/*
 * Opens a test window, signs it up for raw mouse and keyboard input if asked, and takes that input
 * off the queue. Each window gets a class name of its own from a counter, while all of them share
 * one window procedure and one message list. Nothing here empties that list, so messages from
 * earlier windows stay in it until a test clears them.
 */
#include "support/raw_window.hpp"

#include <gtest/gtest.h>

namespace kotest {
namespace {

LRESULT CALLBACK record_messages(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  RawWindow::received().push_back(message);
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

} // namespace

std::vector<UINT> &RawWindow::received() {
  static std::vector<UINT> messages;
  return messages;
}

RawWindow::RawWindow(bool register_input) {
  static int windows = 0;
  class_name_ = "KoTestRawWindow" + std::to_string(++windows);
  WNDCLASSEXA window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = record_messages;
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.lpszClassName = class_name_.c_str();
  EXPECT_NE(RegisterClassExA(&window_class), 0);
  hwnd_ = CreateWindowExA(0, class_name_.c_str(), "KoTest", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                          GetModuleHandleA(nullptr), nullptr);
  EXPECT_NE(hwnd_, nullptr);
  if (register_input) {
    // On usage page 1, usage 2 is the mouse and usage 6 the keyboard.
    const RAWINPUTDEVICE devices[] = {{1, 2, 0, hwnd_}, {1, 6, 0, hwnd_}};
    registered_ = RegisterRawInputDevices(devices, 2, sizeof(RAWINPUTDEVICE)) == TRUE;
    EXPECT_TRUE(registered_) << GetLastError();
  }
}

RawWindow::~RawWindow() {
  if (registered_) {
    // RIDEV_REMOVE requires a null target window.
    const RAWINPUTDEVICE devices[] = {{1, 2, RIDEV_REMOVE, nullptr}, {1, 6, RIDEV_REMOVE, nullptr}};
    RegisterRawInputDevices(devices, 2, sizeof(RAWINPUTDEVICE));
  }
  // The class can only be unregistered once its window is gone.
  DestroyWindow(hwnd_);
  UnregisterClassA(class_name_.c_str(), GetModuleHandleA(nullptr));
}

std::vector<RAWINPUT> RawWindow::take() {
  std::vector<RAWINPUT> records;
  MSG msg;
  while (PeekMessageA(&msg, hwnd_, 0, 0, PM_REMOVE)) {
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_INPUT));
    RAWINPUT record{};
    UINT size = sizeof record;
    const UINT got = GetRawInputData(reinterpret_cast<HRAWINPUT>(msg.lParam), RID_INPUT, &record, &size,
                                     sizeof(RAWINPUTHEADER));
    EXPECT_EQ(got, record.header.dwSize);
    records.push_back(record);
    // Dispatched only after the data is read, since DefWindowProcA does the cleanup for WM_INPUT.
    DispatchMessageA(&msg);
  }
  return records;
}

} // namespace kotest
