# Cross build for mipsel with Debian's cross compiler (crossbuild-essential-mipsel). Programs
# built here (the tests, gtest_discover_tests) run under qemu-user with the cross sysroot
# of the same packages.
#
#   cmake -S . -B build/mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mipsel.cmake
#
# ZMR_CROSS_SYSROOT overrides the sysroot (default /usr/mipsel-linux-gnu); the compilers are found
# on PATH.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(zmr_cross_triple mipsel-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/zmr_cross_common.cmake)
