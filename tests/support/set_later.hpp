// Sets an event from another thread after a while: the thing that ends a wait
// which nothing on the waiting thread can end.
#pragma once

#include <windows.h>

#include <chrono>
#include <thread>

inline std::thread set_later(HANDLE event, int milliseconds) {
  return std::thread([event, milliseconds] {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    SetEvent(event);
  });
}
