// The USB interface number that a HID interface path carries after "&mi_",
// for the device list and its fuzz target.
#pragma once

// The one or two hexadecimal digits right after the first "&mi_", or -1 when
// the path has no "&mi_" or no digit follows it.
int kohid_interface_number(const char *path);
