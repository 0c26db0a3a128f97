// How an evdev input device is named to Windows callers. Raw input gives a
// device the name below and SetupAPI lists it under the instance id that the
// raw-input name rewrite of the input source derives from that name (skip the
// leading '\' and '?', '#' becomes '\', cut at "\{"), with the evdev device's
// own name as its SPDRP_DEVICEDESC. Both sides build the strings here.
#pragma once

#include <cstdio>
#include <string>

namespace koplatform {

// The device interface class GUIDs that Windows uses for keyboards and mice.
inline constexpr const char *keyboard_interface_guid = "{884b96c3-56ef-11d1-bc8c-00a0c91405dd}";
inline constexpr const char *mouse_interface_guid = "{378de44c-56ef-11d1-bc8c-00a0c91405dd}";

// "\\?\INPUT#VID_046D&PID_C31C#event3#{guid}" for /dev/input/event3.
inline std::string input_raw_device_name(unsigned event_number, unsigned vendor, unsigned product,
                                         const char *interface_guid) {
  char name[128];
  std::snprintf(name, sizeof name, "\\\\?\\INPUT#VID_%04X&PID_%04X#event%u#%s", vendor & 0xFFFF, product & 0xFFFF,
                event_number, interface_guid);
  return name;
}

// "INPUT\VID_046D&PID_C31C\event3": the same device's instance id.
inline std::string input_instance_id(unsigned event_number, unsigned vendor, unsigned product) {
  char id[64];
  std::snprintf(id, sizeof id, "INPUT\\VID_%04X&PID_%04X\\event%u", vendor & 0xFFFF, product & 0xFFFF, event_number);
  return id;
}

} // namespace koplatform
