// Reading sysfs: the members of a class folder and their attributes. An
// attribute's descriptor is close-on-exec, as every one the layer opens, so
// that a program started meanwhile from another thread inherits nothing; and
// no more is read than an attribute can hold.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace koplatform {

// A text attribute is at most a page; the kernel's limit on a HID report
// descriptor is the same size.
constexpr size_t attribute_limit = 4096;

// The bytes of the file at `path` (the device root already applied), at most
// `attribute_limit` of them; nothing when it cannot be opened or read.
std::optional<std::string> read_attribute(const std::string &path);

// Its first line, without the line end; nothing also for an empty file.
std::optional<std::string> read_attribute_line(const std::string &path);

// That line as a hexadecimal number (ids, versions, interface numbers);
// nothing also when it does not start with a hexadecimal digit.
std::optional<unsigned long> read_hex(const std::string &path);

// The numbers N of the entries "<prefix>N" of a class folder such as
// "/sys/class/hidraw" (the device root applied here), ascending, as Windows
// lists devices in the stable order of its device tree. A class that has no
// folder has no members; a folder that cannot be read is thrown as its errno
// instead of passing for an empty one.
std::vector<unsigned> sysfs_class_members(std::string_view class_dir, std::string_view prefix);

} // namespace koplatform
