// A window of the test's own that receives raw input from every keyboard and
// mouse, and takes the records queued for it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace kotest {

class RawWindow {
public:
  // `register_input` false: a plain window.
  explicit RawWindow(bool register_input = true);
  ~RawWindow();
  RawWindow(const RawWindow &) = delete;
  RawWindow &operator=(const RawWindow &) = delete;

  HWND hwnd() const { return hwnd_; }
  // Every record queued for the window now, taken and dispatched in order.
  std::vector<RAWINPUT> take();
  // The messages that the window procedure has received, in order.
  static std::vector<UINT> &received();

private:
  std::string class_name_;
  HWND hwnd_ = nullptr;
  bool registered_ = false;
};

} // namespace kotest
