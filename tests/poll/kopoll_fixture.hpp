// The loop tests' recording callbacks and their fixture: registered events
// are removed and closed after each test.
#pragma once

#include <windows.h>

#include <koinput/kopoll.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// What the callbacks saw, in order: "r<user>", "w<user>", "c<user>".
inline std::vector<std::string> calls;
inline int stop_after_read = 1;

// "<kind><user>", built by appending: GCC 12 at -O3 misreads a literal put in
// front of a temporary string as an overlapping copy (-Wrestrict).
inline std::string call(char kind, int user) {
  std::string text(1, kind);
  text += std::to_string(user);
  return text;
}

inline int on_read(int user) {
  calls.push_back(call('r', user));
  return stop_after_read;
}
inline int on_read_again(int user) {
  calls.push_back(call('R', user));
  return 1;
}
inline int on_write(int user) {
  calls.push_back(call('w', user));
  return 1;
}
inline int on_close(int user) {
  calls.push_back(call('c', user));
  return 0;
}

class Kopoll : public ::testing::Test {
protected:
  void SetUp() override {
    calls.clear();
    stop_after_read = 1;
  }
  void TearDown() override {
    for (HANDLE event : events) {
      kopoll_remove_handle(event);
      CloseHandle(event);
    }
    kopoll_set_rawinput_callback(nullptr);
  }
  HANDLE event(bool manual = true) {
    HANDLE h = CreateEventA(nullptr, manual, FALSE, nullptr);
    events.push_back(h);
    return h;
  }
  std::vector<HANDLE> events;
};
