#include "files.hpp"

#include "device_node.hpp"
#include "device_root.hpp"
#include "devices.hpp"
#include "errors.hpp"
#include "guard.hpp"
#include "hid_descriptor.hpp"
#include "hid_reports.hpp"
#include "serial_line.hpp"
#include "sysfs.hpp"
#include "transports.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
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
constexpr std::string_view interface_prefix = "\\\\?\\hid#";
constexpr std::string_view hidraw_prefix = "hidraw";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char wanted, char got) { return std::tolower(static_cast<unsigned char>(got)) == wanted; });
}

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
  if (starts_with_nocase(name, interface_prefix)) {
    // \\?\hid#vid_XXXX&pid_XXXX&mi_XX#hidrawN#{class guid}
    std::string_view rest = name.substr(interface_prefix.size());
    const size_t ids_end = rest.find('#');
    if (ids_end == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(ids_end + 1);
    const std::string_view node = rest.substr(0, rest.find('#'));
    const std::string_view number = node.substr(std::min(node.size(), hidraw_prefix.size()));
    if (!starts_with_nocase(node, hidraw_prefix) || number.empty() ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return Target{device_path("/dev/" + std::string(hidraw_prefix) + std::string(number)), true};
  }
  return Target{std::string(name)};
}

bool equal_nocase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && starts_with_nocase(text, lower);
}

// The HID device that a file is, whatever name reached it: a hidraw node
// that sysfs describes.
std::optional<HidSysfsDevice> hid_device_at(const std::string &path, const struct stat &status) {
  const auto node = device_node_name(status, path);
  return node ? hid_sysfs_device(*node) : std::nullopt;
}

// What a HID device's report descriptor says; nothing when it cannot be
// read or parsed.
std::optional<HidDescriptorCaps> hid_caps(const HidSysfsDevice &device) {
  const auto descriptor = read_attribute(device.hid_dir + "/report_descriptor");
  if (!descriptor) {
    return std::nullopt;
  }
  return hid_parse_report_descriptor(
      std::span(reinterpret_cast<const uint8_t *>(descriptor->data()), descriptor->size()));
}

// Windows keeps keyboards and mice to itself: their HID collections cannot be
// opened for reading or writing. hidraw offers them like any other, so a
// device's keyboard and mouse interfaces would otherwise open beside its own.
bool is_system_collection(const HidDescriptorCaps &caps) {
  constexpr uint16_t generic_desktop = 0x01;
  constexpr uint16_t mouse = 0x02;
  constexpr uint16_t keyboard = 0x06;
  return caps.usage_page == generic_desktop && (caps.usage == mouse || caps.usage == keyboard);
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
  const std::optional<HidSysfsDevice> hid = hid_device_at(target->path, status);
  // An interface path names one device: one whose ids are not those of the
  // device now behind its node no longer exists.
  if (target->interface_path && !(hid && equal_nocase(name, hid_interface_path(*hid)))) {
    fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::optional<HidDescriptorCaps> caps = hid ? hid_caps(*hid) : std::nullopt;
  if (caps && is_system_collection(*caps) && (access & (GENERIC_READ | GENERIC_WRITE)) != 0) {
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
  // The flavour, chosen once: how the bytes move on this kind of node, and
  // what a HID device or a serial line adds.
  const Transport &transport = transport_for(status.st_mode);
  const bool overlapped = (flags_and_attributes & FILE_FLAG_OVERLAPPED) != 0;
  std::shared_ptr<File> file;
  if (hid) {
    // A descriptor that cannot be read or parsed counts as one without ids.
    file = std::make_shared<HidReports>(std::move(fd), transport, overlapped, std::move(*claim),
                                        !(caps && caps->numbered), caps ? caps->input_length : uint16_t{0});
  } else if (std::optional<RawLine> line = RawLine::enter(fd.get())) {
    file = std::make_shared<SerialLine>(std::move(fd), transport, overlapped, std::move(*claim), std::move(*line));
  } else {
    file = std::make_shared<File>(std::move(fd), transport, overlapped, std::move(*claim));
  }
  HANDLE handle = handle_insert(std::move(file));
  return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
} catch (...) { return win32_failure(INVALID_HANDLE_VALUE); }
