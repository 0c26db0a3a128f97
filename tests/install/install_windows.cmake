# cmake -P script behind the install_windows test: installs the Windows build
# into a scratch prefix, checks that it holds what a Windows user needs, runs
# the installed program from there, where it finds its DLLs beside it, and
# builds a C program against the prefix, through the CMake package and through
# pkg-config, which runs from the same folder.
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

foreach(way IN ITEMS cmake pkg-config)
  set(build "${WORK_DIR}/consumer-${way}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${build}" -G "${GENERATOR}"
      "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}" "-DCMAKE_PREFIX_PATH=${prefix}" "-DKOINPUT_CONSUMER_WITH=${way}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(COPY_FILE "${build}/koinput_consumer.exe" "${prefix}/bin/koinput_consumer_${way}.exe")
  execute_process(COMMAND ${EMULATOR} "${prefix}/bin/koinput_consumer_${way}.exe" RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the consumer built through ${way} ended with ${status}")
  endif()
endforeach()
