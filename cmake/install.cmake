include(CMakePackageConfigHelpers)

install(TARGETS koinput EXPORT koinputTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KOINPUT_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/koinput)
install(EXPORT koinputTargets NAMESPACE koinput:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/koinput)

configure_package_config_file(cmake/koinputConfig.cmake.in
  "${PROJECT_BINARY_DIR}/koinputConfig.cmake"
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/koinput)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/koinputConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/koinputConfig.cmake" "${PROJECT_BINARY_DIR}/koinputConfigVersion.cmake"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/koinput)

configure_file(cmake/koinput.pc.in "${PROJECT_BINARY_DIR}/koinput.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/koinput.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
