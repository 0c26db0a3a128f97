/*
 * Keeps one process-wide prefix and puts it in front of absolute paths; a mutex lets one thread
 * change it while others build paths.
 */
#include "device_root.hpp"

#include "guard.hpp"

#include <koplatform.h>

#include <mutex>

namespace koplatform {
namespace {

struct Root {
  std::mutex lock;
  std::string path; // empty: "/"
};
Root &root() {
  static auto *instance = new Root;
  return *instance;
}

} // namespace

std::string device_path(std::string_view absolute) {
  Root &r = root();
  std::lock_guard guard(r.lock);
  std::string joined = r.path;
  joined += absolute;
  return joined;
}

} // namespace koplatform

extern "C" void platform_set_device_root(const char *path) try {
  koplatform::Root &r = koplatform::root();
  std::lock_guard guard(r.lock);
  r.path = path != nullptr ? path : "";
  // The joined path brings its own leading slash: "/tmp/root/" is stored as "/tmp/root", and "/"
  // as the empty prefix.
  while (!r.path.empty() && r.path.back() == '/') {
    r.path.pop_back();
  }
} catch (...) { koplatform::win32_failure(); }
