// Where sysfs and /dev are looked up.
#pragma once

#include <string>
#include <string_view>

namespace koplatform {

// The device root joined with an absolute path such as "/sys/class/hidraw"
// or "/dev/hidraw3".
std::string device_path(std::string_view absolute);

} // namespace koplatform
