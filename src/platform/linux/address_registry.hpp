// Objects handed out by address (device information sets, preparsed data):
// an address is used only while it is live, so a stale or foreign pointer
// fails with an error instead of being followed.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

namespace koplatform {

template <class T> class AddressRegistry {
public:
  T *insert(std::unique_ptr<T> object) {
    std::lock_guard guard(lock_);
    T *address = object.get();
    objects_.emplace(address, std::move(object));
    return address;
  }
  // The object stays live while the caller uses it: every user of these
  // objects is single-threaded per object, as on Windows.
  T *find(const void *address) {
    std::lock_guard guard(lock_);
    const auto it = objects_.find(address);
    return it == objects_.end() ? nullptr : it->second.get();
  }
  bool erase(const void *address) {
    std::unique_ptr<T> object;
    std::lock_guard guard(lock_);
    const auto it = objects_.find(address);
    if (it == objects_.end()) {
      return false;
    }
    object = std::move(it->second);
    objects_.erase(it);
    return true;
  }

private:
  std::mutex lock_;
  std::unordered_map<const void *, std::unique_ptr<T>> objects_;
};

} // namespace koplatform
