# shellcheck shell=bash
# Shared by the scripts: the repository root, the job count and the builds.
# KOINPUT_JOBS caps the parallelism (default: the CPUs this process may use).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_jobs=${KOINPUT_JOBS:-$(nproc)}

# configure_and_build DIR CMAKE_ARGS...: DIR is relative to the root.
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@"
  cmake --build "$root/$dir" -j "$build_jobs"
}

# The normal build; benchmarks are built so that they keep compiling.
build_release() {
  configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DKOINPUT_WERROR=ON -DKOINPUT_BENCHMARKS=ON
}

# build_windows [CMAKE_ARGS...]: mingw-w64 against the cross-built SDL2 and libusb-1.0
# that scripts/windows-deps keeps in build/windows-deps.
build_windows() {
  local prefixes
  prefixes=$("$root/scripts/windows-deps")
  configure_and_build build/windows -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_PREFIX_PATH="${prefixes//$'\n'/;}" \
    -DKOINPUT_WERROR=ON "$@"
}
