# SDL2 and libusb-1.0, found once for the whole tree as PkgConfig::SDL2 and
# PkgConfig::LIBUSB.
find_package(PkgConfig REQUIRED)
if(WIN32)
  # SDL's pkg-config file makes every program that links it a GUI program
  # (-mwindows) and renames main (-Dmain=SDL_main): the library and the tests
  # take SDL2 alone from its CMake package; the console program adds SDL2main.
  find_package(SDL2 CONFIG REQUIRED)
  add_library(PkgConfig::SDL2 INTERFACE IMPORTED GLOBAL)
  target_link_libraries(PkgConfig::SDL2 INTERFACE SDL2::SDL2)
else()
  pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET GLOBAL sdl2)
endif()
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET GLOBAL libusb-1.0)
