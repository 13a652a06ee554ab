# Cross build for armhf with Debian's cross compiler (crossbuild-essential-armhf). Programs
# built here (the tests, gtest_discover_tests) run under qemu-user with the cross sysroot
# of the same packages.
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
#
# ZMR_CROSS_SYSROOT overrides the sysroot (default /usr/arm-linux-gnueabihf); the compilers are found
# on PATH.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(zmr_cross_triple arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/zmr_cross_common.cmake)
