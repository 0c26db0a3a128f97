# cmake -P script behind the install_windows test: installs the Windows build
# into a scratch prefix, checks that it holds what a Windows user needs, and
# runs the installed program from there, where it finds its DLLs beside it.
set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
foreach(file IN ITEMS bin/koinput.dll bin/koinput_haptic_test.exe bin/SDL2.dll bin/libusb-1.0.dll
                      bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll lib/libkoinput.dll.a
                      include/koinput/koinput.h lib/pkgconfig/koinput.pc lib/cmake/koinput/koinputConfig.cmake)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "the installed prefix has no ${file}")
  endif()
endforeach()
set(PROGRAM "${prefix}/bin/koinput_haptic_test.exe")
include("${DIALOGUE_SCRIPT}")
