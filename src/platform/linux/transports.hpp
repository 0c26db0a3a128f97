// How bytes move on each kind of descriptor behind a file handle: a regular
// file, a socket, a pipe, a device node.
#pragma once

#include "overlapped.hpp"

#include <sys/types.h>

namespace koplatform {

// The transport for a file of this mode (st_mode): regular files, sockets and
// FIFOs have their own, every other node moves bytes with plain reads and
// writes.
const Transport &transport_for(mode_t mode);

} // namespace koplatform
