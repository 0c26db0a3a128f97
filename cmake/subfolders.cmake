# koinput_add_subfolders(): tests, benchmarks and fuzzers keep each module
# family in a folder of its own; every folder with a CMakeLists.txt is added.
function(koinput_add_subfolders)
  file(GLOB dirs CONFIGURE_DEPENDS LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY "${dir}" AND EXISTS "${dir}/CMakeLists.txt")
      add_subdirectory("${dir}")
    endif()
  endforeach()
endfunction()
