/*
 * Registers a window class under a name unique to the process, then creates, shows, finds and
 * destroys windows of it, and checks return values, last errors and the order of messages. The
 * fixture registers the class before each test; the window procedure records what it receives in a
 * global list, and a second global decides its answer to WM_CREATE. Both globals outlive a test,
 * so the fixture resets them first. A window has to be destroyed before its class can be
 * unregistered. The cursor test at the end needs none of this.
 */
#include <windows.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<UINT> messages;
// The procedure's answer to WM_CREATE: 0 lets creation go on, -1 makes CreateWindowExA return
// null.
LRESULT create_result = 0;

// FindWindowA looks through the whole desktop, where under Windows the windows
// of the other test processes running beside this one are seen too: the class
// and the title carry this process's number.
const std::string class_name = "KoTestClass" + std::to_string(getpid());
const std::string title = "Title" + std::to_string(getpid());

// Windows sends more messages around creation and destruction (sizes,
// positions, activation) than our layer does: the tests look at the ones that
// the modules rely on, in their order.
std::vector<UINT> among(std::initializer_list<UINT> wanted) {
  // Order and repeats are kept, so a message that came twice fails a comparison that lists it
  // once.
  std::vector<UINT> seen;
  for (UINT message : messages) {
    if (std::find(wanted.begin(), wanted.end(), message) != wanted.end()) {
      seen.push_back(message);
    }
  }
  return seen;
}

// Records each message before acting on it. WM_NCCREATE has to reach DefWindowProcA, whose TRUE
// lets creation continue to WM_CREATE.
LRESULT CALLBACK recording_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  messages.push_back(message);
  if (message == WM_CREATE) {
    const auto *create = reinterpret_cast<const CREATESTRUCTA *>(lparam);
    EXPECT_STREQ(create->lpszName, title.c_str());
    EXPECT_EQ(create->cx, 30);
    return create_result;
  }
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

class Windows : public ::testing::Test {
protected:
  void SetUp() override {
    messages.clear();
    create_result = 0;
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = recording_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = class_name.c_str();
    atom = RegisterClassExA(&window_class);
    ASSERT_NE(atom, 0);
  }
  void TearDown() override { UnregisterClassA(class_name.c_str(), instance); } // may be gone already

  // Without WS_VISIBLE the window starts hidden. Position is (10, 20) and size 30 by 40, which the
  // procedure and the rectangle checks rely on.
  HWND create(DWORD style = WS_POPUP) {
    return CreateWindowExA(0, class_name.c_str(), title.c_str(), style, 10, 20, 30, 40, nullptr, nullptr, instance, nullptr);
  }

  HINSTANCE instance = GetModuleHandleA(nullptr);
  ATOM atom = 0;
};

TEST_F(Windows, LifeOfAWindow) {
  WNDCLASSEXA again{};
  again.cbSize = sizeof again;
  again.lpfnWndProc = recording_procedure;
  again.hInstance = instance;
  const std::string lower = "kotestclass" + std::to_string(getpid()); // class names ignore case
  again.lpszClassName = lower.c_str();
  EXPECT_EQ(RegisterClassExA(&again), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

  HWND window = create();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(messages.front(), static_cast<UINT>(WM_NCCREATE));
  // WM_DESTROY is asked for though not expected, which proves that creation sent none.
  EXPECT_EQ(among({WM_NCCREATE, WM_CREATE, WM_DESTROY}), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
  EXPECT_EQ(FindWindowA(class_name.c_str(), title.c_str()), window);
  EXPECT_EQ(FindWindowA(nullptr, title.c_str()), window);
  EXPECT_EQ(FindWindowA(MAKEINTATOM(atom), nullptr), window);
  EXPECT_EQ(FindWindowA(class_name.c_str(), "Other"), nullptr);

  RECT rect{};
  ASSERT_TRUE(GetWindowRect(window, &rect));
  EXPECT_EQ(rect.left, 10);
  EXPECT_EQ(rect.top, 20);
  // Right and bottom are edges, not sizes: 10 + 30 = 40 and 20 + 40 = 60.
  EXPECT_EQ(rect.right, 40);
  EXPECT_EQ(rect.bottom, 60);

  // ShowWindow returns whether the window was visible before the call, not whether it succeeded. A
  // minimized window still counts as visible.
  EXPECT_FALSE(ShowWindow(window, SW_SHOW)); // was hidden
  EXPECT_TRUE(ShowWindow(window, SW_MINIMIZE));
  EXPECT_TRUE(ShowWindow(window, SW_RESTORE));
  EXPECT_TRUE(ShowWindow(window, SW_HIDE));
  EXPECT_FALSE(ShowWindow(window, SW_SHOW));

  EXPECT_FALSE(UnregisterClassA(class_name.c_str(), instance));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);

  messages.clear();
  ASSERT_TRUE(DestroyWindow(window));
  EXPECT_EQ(messages.back(), static_cast<UINT>(WM_NCDESTROY));
  EXPECT_EQ(among({WM_CREATE, WM_DESTROY, WM_NCDESTROY}), (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
  EXPECT_EQ(FindWindowA(class_name.c_str(), title.c_str()), nullptr);
  EXPECT_FALSE(GetWindowRect(window, &rect));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_FALSE(ShowWindow(window, SW_SHOW));

  EXPECT_TRUE(UnregisterClassA(class_name.c_str(), instance));
  EXPECT_FALSE(UnregisterClassA(class_name.c_str(), instance));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

TEST_F(Windows, CreationRefusedByTheProcedure) {
  create_result = -1;
  EXPECT_EQ(create(), nullptr);
  // Searching by class alone shows that the refused window is gone, whatever its title.
  EXPECT_EQ(FindWindowA(class_name.c_str(), nullptr), nullptr);
  EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "Title", 0, 0, 0, 1, 1, nullptr, nullptr, instance, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

TEST_F(Windows, AnotherThreadCannotDestroyTheWindow) {
  HWND window = create();
  ASSERT_NE(window, nullptr);
  // Both start as the opposite of what is expected, so values left unwritten fail the checks.
  BOOL destroyed = TRUE;
  DWORD error = 0;
  std::thread([&] {
    destroyed = DestroyWindow(window);
    // The last error belongs to each thread, so it must be read inside this one.
    error = GetLastError();
  }).join();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  // The creating thread still can, so the refused attempt left the window intact.
  EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(Windows, MessagesOfNoWindow) {
  MSG msg;
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  // A handle of -1 asks only for messages posted to the thread itself, null for those of its
  // windows too.
  EXPECT_FALSE(PeekMessageA(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
  EXPECT_FALSE(PeekMessageA(&msg, reinterpret_cast<HWND>(0x1234), 0, 0, PM_REMOVE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  const MSG thread_message{nullptr, WM_INPUT, 0, 0, 0, {0, 0}};
  EXPECT_EQ(DispatchMessageA(&thread_message), 0);
  EXPECT_FALSE(TranslateMessage(&thread_message));
}

// An empty queue is no failure: the last error stays as it was, so that a
// caller tells the two apart by the last error it cleared.
TEST_F(Windows, AnEmptyQueueLeavesTheLastErrorAlone) {
  HWND window = create();
  ASSERT_NE(window, nullptr);
  MSG msg;
  // Creation may have queued messages; they must go first, or the checks below would find them.
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    DispatchMessageA(&msg);
  }
  for (HWND from : {window, static_cast<HWND>(nullptr)}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(PeekMessageA(&msg, from, 0, 0, PM_REMOVE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  }
  EXPECT_TRUE(DestroyWindow(window));
}

TEST(Cursor, DisplayCounterAndConfinement) {
  // ShowCursor returns the counter after the change, so subtracting 1 gives the value before. From
  // 0, the calls return 1, 0, -1, -2, -1, 0, ending where they began.
  const int start = ShowCursor(TRUE) - 1;
  EXPECT_EQ(ShowCursor(FALSE), start);
  EXPECT_EQ(ShowCursor(FALSE), start - 1);
  EXPECT_EQ(ShowCursor(FALSE), start - 2);
  EXPECT_EQ(ShowCursor(TRUE), start - 1);
  EXPECT_EQ(ShowCursor(TRUE), start);

  // Right and bottom lie outside the box: x may be 100 to 109, y 200 to 204.
  const RECT box{100, 200, 110, 205};
  ASSERT_TRUE(ClipCursor(&box));
  POINT point{};
  ASSERT_TRUE(GetCursorPos(&point));
  EXPECT_GE(point.x, 100);
  EXPECT_LT(point.x, 110);
  EXPECT_GE(point.y, 200);
  EXPECT_LT(point.y, 205);
  // Null lifts the confinement, which would otherwise outlast this check, as the cursor is shared
  // by the desktop.
  EXPECT_TRUE(ClipCursor(nullptr));
  EXPECT_FALSE(GetCursorPos(nullptr));
}

} // namespace
