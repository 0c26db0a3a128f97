#include "files.hpp"

#include "device_node.hpp"
#include "device_root.hpp"
#include "errors.hpp"
#include "guard.hpp"
#include "hid_reports.hpp"
#include "hidraw.hpp"
#include "serial_line.hpp"
#include "transports.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace koplatform {
namespace {


struct Claim {
  unsigned long id;
  dev_t device;
  ino_t inode;
  DWORD access;
  DWORD share;
};

struct Claims {
  std::mutex lock;
  std::vector<Claim> list;
  unsigned long next_id = 1;
};
Claims &claims() {
  static auto *instance = new Claims;
  return *instance;
}

// Whether a handle that shares `share` lets another open with `access`.
bool shares(DWORD share, DWORD access) {
  return ((access & GENERIC_READ) == 0 || (share & FILE_SHARE_READ) != 0) &&
         ((access & GENERIC_WRITE) == 0 || (share & FILE_SHARE_WRITE) != 0);
}

constexpr std::string_view device_prefix = "\\\\.\\";

struct Target {
  std::string path;
  bool interface_path = false; // the name is a HID interface path, which must name the device at `path`
};

// The node a Win32 name stands for; nothing for a name that must not be
// opened (a device name that would leave /dev, an interface path without a
// hidraw node).
std::optional<Target> resolve(std::string_view name) {
  if (name.starts_with(device_prefix)) {
    const std::string_view node = name.substr(device_prefix.size());
    if (node.empty() || node.find_first_of("/\\") != std::string_view::npos ||
        node.find("..") != std::string_view::npos) {
      return std::nullopt;
    }
    return Target{device_path("/dev/" + std::string(node))};
  }
  if (is_hid_interface_path(name)) {
    const std::optional<std::string> node = hid_interface_node(name);
    return node ? std::optional<Target>(Target{*node, true}) : std::nullopt;
  }
  return Target{std::string(name)};
}

// The open() access mode for a CreateFileA access mask.
int open_access(DWORD access) {
  const bool reads = (access & GENERIC_READ) != 0;
  const bool writes = (access & GENERIC_WRITE) != 0;
  return reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
}

} // namespace

std::optional<ShareClaim> ShareClaim::take(dev_t device, ino_t inode, DWORD access, DWORD share) {
  Claims &all = claims();
  std::lock_guard guard(all.lock);
  for (const Claim &claim : all.list) {
    if (claim.device == device && claim.inode == inode &&
        !(shares(claim.share, access) && shares(share, claim.access))) {
      fail(ERROR_SHARING_VIOLATION);
      return std::nullopt;
    }
  }
  const unsigned long id = all.next_id++;
  all.list.push_back(Claim{id, device, inode, access, share});
  return ShareClaim(id);
}

ShareClaim::ShareClaim(ShareClaim &&other) noexcept : id_(std::exchange(other.id_, 0)) {}

ShareClaim::~ShareClaim() {
  if (id_ == 0) {
    return;
  }
  Claims &all = claims();
  std::lock_guard guard(all.lock);
  std::erase_if(all.list, [this](const Claim &claim) { return claim.id == id_; });
}

} // namespace koplatform

using namespace koplatform;

extern "C" HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES,
                                     DWORD creation_disposition, DWORD flags_and_attributes, HANDLE template_file) try {
  if (name == nullptr) {
    fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (creation_disposition != OPEN_EXISTING || template_file != nullptr) {
    fail(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  const std::optional<Target> target = resolve(name);
  if (!target) {
    fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  struct stat status {};
  if (stat(target->path.c_str(), &status) != 0) {
    fail_errno();
    return INVALID_HANDLE_VALUE;
  }
  if (S_ISDIR(status.st_mode)) {
    fail(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // A hidraw node is a HID device whatever name reached it: its reads get
  // the report id, its keyboard and mouse collections stay refused.
  const std::optional<HidrawFile> hid = hidraw_file_at(target->path, status);
  // An interface path names one device: one whose ids are not those of the
  // device now behind its node no longer exists.
  if (target->interface_path && !(hid && hid_interface_path_names(name, *hid))) {
    fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (hid && hid_refuses_access(*hid, access)) {
    fail(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  std::optional<ShareClaim> claim = ShareClaim::take(status.st_dev, status.st_ino, access, share_mode);
  if (!claim) {
    return INVALID_HANDLE_VALUE;
  }
  UniqueFd fd;
  if (const int err = open_device_node(target->path, open_access(access), fd); err != 0) {
    fail_errno(err);
    return INVALID_HANDLE_VALUE;
  }
  // The flavour, chosen once: what a HID device or a serial line adds, and
  // how the bytes move on this kind of node.
  std::unique_ptr<Flavour> flavour;
  if (hid) {
    flavour = std::make_unique<HidReports>(*hid, fd.get());
  } else if (std::optional<RawLine> line = RawLine::enter(fd.get())) {
    flavour = std::make_unique<SerialLine>(std::move(*line));
  } else {
    flavour = std::make_unique<Flavour>();
  }
  auto file = std::make_shared<File>(std::move(fd), transport_for(status.st_mode), std::move(flavour),
                                     (flags_and_attributes & FILE_FLAG_OVERLAPPED) != 0, std::move(*claim));
  HANDLE handle = handle_insert(std::move(file));
  return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
} catch (...) { return win32_failure(INVALID_HANDLE_VALUE); }
