# Debian packages of the same install, one per component, built by CPack:
# libkoinput0 (runtime), libkoinput-dev (dev) and koinput-tools (tools).
# Configure with -DCMAKE_INSTALL_PREFIX=/usr, so that the library lands in
# the multiarch libdir and the udev rules where udev reads them; then
# `cpack -G DEB` in the build folder (scripts/check-packages does both).
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME koinput)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "koinput developers <koinput@localhost>")
# Each package's description starts with its own synopsis line.
# The packages hold what `cmake --install` puts under the configured prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_COMPONENTS_ALL runtime dev tools)
# As Debian ships binaries: without their debugging information.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# dpkg-shlibdeps computes what the library and the programs need (SDL2,
# libusb, the C and C++ runtimes); the library package gets a shlibs file.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The programs' libkoinput is the one built here, not yet a package that
# dpkg-shlibdeps could ask about: their package depends on libkoinput0 as a
# component instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/src")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A component that depends on another depends on its package of the same version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkoinput0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/udev/postinst")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "koinput input and device access library
The shared library libkoinput, for keyboards, mice, joysticks, haptics, HID and USB devices, and
the udev rules that give the user at the seat access to the Steam Controller and to force-feedback
devices.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkoinput-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# pkg-config needs the private requirements' own pc files.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libsdl2-dev, libusb-1.0-0-dev")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_DESCRIPTION "koinput development files
The headers (included as <koinput/NAME.h>), the link name, the CMake package koinput and
koinput.pc.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME koinput-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "koinput test programs
koinput_event_test prints what koinput sees of keyboards, mice and joysticks, event by event;
koinput_hid_test prints the reports of a HID device and writes one; koinput_haptic_test plays
force-feedback effects on a game controller.")

include(CPack)
