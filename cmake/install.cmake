include(CMakePackageConfigHelpers)

# Components, one per package: runtime (the library and the udev rules), dev
# (headers, link name, CMake package, pc file), tools (the programs).
install(TARGETS koinput EXPORT koinputTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${KOINPUT_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/koinput COMPONENT dev)
install(EXPORT koinputTargets NAMESPACE koinput:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/koinput COMPONENT dev)

configure_package_config_file(cmake/koinputConfig.cmake.in
  "${PROJECT_BINARY_DIR}/koinputConfig.cmake"
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/koinput)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/koinputConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/koinputConfig.cmake" "${PROJECT_BINARY_DIR}/koinputConfigVersion.cmake"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/koinput COMPONENT dev)

# The pc file finds its prefix from where it lies, as the CMake package does,
# so that `cmake --install --prefix` and DESTDIR give a working file.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KOINPUT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KOINPUT_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(KOINPUT_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(KOINPUT_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  set(KOINPUT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KOINPUT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# The private requirements serve a static link, which Windows builds do not
# offer (one DLL); there SDL's own file would also rename every consumer's
# main (-Dmain=SDL_main).
if(WIN32)
  set(KOINPUT_PC_REQUIRES_PRIVATE "")
else()
  set(KOINPUT_PC_REQUIRES_PRIVATE "sdl2 libusb-1.0")
endif()
configure_file(cmake/koinput.pc.in "${PROJECT_BINARY_DIR}/koinput.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/koinput.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

include(cmake/packaging.cmake)
