# Cross build for arm64 with Debian's cross compiler (crossbuild-essential-arm64). Programs
# built here (the tests, gtest_discover_tests) run under qemu-user with the cross sysroot
# of the same packages.
#
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
#
# ZMR_CROSS_SYSROOT overrides the sysroot (default /usr/aarch64-linux-gnu); the compilers are found
# on PATH.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(zmr_cross_triple aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/zmr_cross_common.cmake)
