// Opening the nodes under /dev that stand for devices. A node is a kernel
// device, or a Unix socket that plays one (the test fixtures' devices, or a
// service that serves a device): open() cannot open a socket, so it is
// connected to instead.
#pragma once

#include "unique_fd.hpp"

#include <string>

namespace koplatform {

// Opens `path` non-blocking, close-on-exec and without becoming the
// controlling terminal, for `access` (O_RDONLY, O_WRONLY or O_RDWR); a socket
// is connected to, as SOCK_SEQPACKET or SOCK_STREAM, whichever it serves. 0 or
// the errno; a socket that nobody serves is a device that is not there
// (ENOENT).
int open_device_node(const std::string &path, int access, UniqueFd &out);

} // namespace koplatform
