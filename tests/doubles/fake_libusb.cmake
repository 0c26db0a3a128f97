# The libusb-1.0 double, for the USB tests, benchmark and fuzz target only.
# Its object goes into each executable itself: the executable's definitions of
# the libusb functions then answer libkoinput's calls to libusb.
if(NOT TARGET fake_libusb)
  pkg_check_modules(FAKE_LIBUSB_DEPS REQUIRED libusb-1.0)
  add_library(fake_libusb OBJECT "${CMAKE_CURRENT_LIST_DIR}/fake_libusb.cpp")
  target_include_directories(fake_libusb PUBLIC "${PROJECT_SOURCE_DIR}/tests" ${FAKE_LIBUSB_DEPS_INCLUDE_DIRS})
  if(KOINPUT_FUZZ)
    # The fuzz target follows the double's code paths too.
    target_compile_options(fake_libusb PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endif()
