# cmake -P script behind the install_consumer test (see CMakeLists.txt).

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# The installed programs find the installed library through their run path,
# from a prefix that the loader knows nothing about.
foreach(program IN ITEMS koinput_haptic_test koinput_event_test koinput_hid_test)
  execute_process(COMMAND "${prefix}/bin/${program}" --help RESULT_VARIABLE result OUTPUT_VARIABLE help
    ERROR_VARIABLE error)
  if(NOT result EQUAL 0 OR NOT help MATCHES "^usage: ${program} ")
    message(FATAL_ERROR "${prefix}/bin/${program} --help: status ${result}\n${help}${error}")
  endif()
endforeach()

# The pc file must describe the prefix it was installed into, not the one
# the build was configured with.
file(GLOB_RECURSE pc_file "${prefix}/*/koinput.pc")
list(LENGTH pc_file pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one installed koinput.pc, found: ${pc_file}")
endif()
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
execute_process(COMMAND "${PKG_CONFIG}" --variable=includedir koinput
  OUTPUT_VARIABLE includedir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(REAL_PATH "${prefix}/include" expected_includedir)
if(IS_DIRECTORY "${includedir}")
  file(REAL_PATH "${includedir}" includedir)
endif()
if(NOT includedir STREQUAL expected_includedir)
  message(FATAL_ERROR "pkg-config includedir is '${includedir}', expected '${expected_includedir}'")
endif()
# Fails when a private dependency is not known to pkg-config.
run("${PKG_CONFIG}" --static --libs koinput)

foreach(way IN ITEMS cmake pkg-config)
  set(build "${WORK_DIR}/consumer-${way}")
  set(find_args "-DCMAKE_PREFIX_PATH=${prefix}")
  if(way STREQUAL "pkg-config")
    set(find_args "-DPKG_CONFIG_EXECUTABLE=${PKG_CONFIG}")
  endif()
  run("${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${build}" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_C_FLAGS=${C_FLAGS}"
    "-DCMAKE_C_STANDARD_LIBRARIES=${LINK_LIBRARIES}" ${find_args} "-DKOINPUT_CONSUMER_WITH=${way}")
  run("${CMAKE_COMMAND}" --build "${build}")
  run("${build}/koinput_consumer")
endforeach()
