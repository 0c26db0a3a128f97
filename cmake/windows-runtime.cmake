# Windows finds a program's DLLs beside it: every program and DLL of the build
# goes to one folder, with the DLLs that they need (SDL2, libusb-1.0 and the
# compiler's runtime), and the installed bin/ gets the same set, so that the
# prefix runs wherever it is copied.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")

get_target_property(koinput_sdl2_dll SDL2::SDL2 IMPORTED_LOCATION_RELEASE)
find_file(koinput_libusb_dll libusb-1.0.dll PATHS "${LIBUSB_PREFIX}/bin" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(KOINPUT_RUNTIME_DLLS "${koinput_sdl2_dll}" "${koinput_libusb_dll}")
foreach(runtime IN ITEMS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${runtime}
    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT IS_ABSOLUTE "${runtime_path}" OR NOT EXISTS "${runtime_path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${runtime}")
  endif()
  list(APPEND KOINPUT_RUNTIME_DLLS "${runtime_path}")
endforeach()
file(COPY ${KOINPUT_RUNTIME_DLLS} DESTINATION "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
install(FILES ${KOINPUT_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
