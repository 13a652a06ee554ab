# Shared part of the toolchain files: compilers <triple>-gcc/g++, the sysroot the Debian
# cross packages install to, and qemu-user as the emulator that runs the target's programs.
# Takes zmr_cross_triple from the including file.
set(CMAKE_C_COMPILER ${zmr_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${zmr_cross_triple}-g++)

if(DEFINED ENV{ZMR_CROSS_SYSROOT})
  set(zmr_cross_sysroot $ENV{ZMR_CROSS_SYSROOT})
else()
  set(zmr_cross_sysroot /usr/${zmr_cross_triple})
endif()

# Libraries and headers of the target come from the sysroot only; programs of the build
# machine (pkg-config, ffprobe) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${zmr_cross_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-<arch> as Debian's qemu-user package names it; -L points it at the target's dynamic
# loader and libraries (no binfmt registration needed).
set(zmr_qemu_arch ${CMAKE_SYSTEM_PROCESSOR})
find_program(ZMR_QEMU qemu-${zmr_qemu_arch} qemu-${zmr_qemu_arch}-static)
if(ZMR_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZMR_QEMU} -L ${zmr_cross_sysroot})
endif()
