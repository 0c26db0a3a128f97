// Opening files and devices by their Win32 names (CreateFileA): what a name
// stands for, the sharing among open handles, and the flavour of file that
// the handle gets.
#pragma once

#include <windows.h>

#include <sys/types.h>

#include <optional>

namespace koplatform {

// This process's claim on a file's sharing, held from CreateFileA to the
// close, as Windows checks share modes among open handles.
class ShareClaim {
public:
  // Nothing (ERROR_SHARING_VIOLATION) when an open handle's access or share
  // mode conflicts with the new one.
  static std::optional<ShareClaim> take(dev_t device, ino_t inode, DWORD access, DWORD share);
  ShareClaim(ShareClaim &&other) noexcept;
  ShareClaim &operator=(ShareClaim &&) = delete;
  ~ShareClaim();

private:
  explicit ShareClaim(unsigned long id) : id_(id) {}
  unsigned long id_;
};

} // namespace koplatform
