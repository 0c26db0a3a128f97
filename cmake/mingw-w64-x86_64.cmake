# Cross-compiling for 64-bit Windows with Debian's mingw-w64, POSIX thread
# model (std::thread and std::mutex over winpthreads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KOINPUT_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KOINPUT_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KOINPUT_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${KOINPUT_MINGW_HOST}-windres)

# Headers and libraries come from the mingw-w64 tree and the prefixes on
# CMAKE_PREFIX_PATH (the cross-built SDL2 and libusb); programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KOINPUT_MINGW_HOST} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must not hand the host's Linux libraries to the cross build: only
# the .pc files under CMAKE_PREFIX_PATH are seen.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${KOINPUT_MINGW_HOST}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# The prefix comes from where a .pc file lies, so a dependency cache that
# moved with its tree (another checkout, a renamed folder) still resolves.
set(PKG_CONFIG_ARGN --define-prefix)

# The cross-built programs run under Wine: test discovery and ctest use it.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run")
