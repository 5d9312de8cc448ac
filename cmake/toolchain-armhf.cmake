# Cross build for the 32-bit ARM target (armhf: ARMv7, hard-float EABI) with
# Debian's cross compiler; programs run under user-mode QEMU.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# Libraries and headers come from two places: the cross toolchain's own
# sysroot in /usr/arm-linux-gnueabihf (C library, C++ runtime) and Debian's
# multiarch armhf packages (libgtest-dev:armhf, libpng-dev:armhf, ...) in
# /usr/lib/arm-linux-gnueabihf and /usr/include. The find-root modes are BOTH
# so that find_* searches the sysroot first and then the ordinary prefixes,
# where CMAKE_LIBRARY_ARCHITECTURE picks the armhf multiarch directories.
#
# time_t stays the C library's default (32 bits on armhf): no _TIME_BITS is set
# here, and nothing in one build may set it, since the instance record and the
# V4L2 records the plugin exchanges with the host and the driver depend on it.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KRO_ARMHF_TRIPLET arm-linux-gnueabihf)
set(KRO_ARMHF_SYSROOT /usr/${KRO_ARMHF_TRIPLET})

set(CMAKE_C_COMPILER ${KRO_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KRO_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KRO_ARMHF_TRIPLET})
# GCC notes on ARM that the passing of some aggregates changed in GCC 7.1;
# every object of this build comes from one compiler, so the note says nothing.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

set(CMAKE_FIND_ROOT_PATH ${KRO_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
list(APPEND CMAKE_PREFIX_PATH /usr/lib/${KRO_ARMHF_TRIPLET}/cmake)
list(APPEND CMAKE_LIBRARY_PATH /usr/lib/${KRO_ARMHF_TRIPLET} /lib/${KRO_ARMHF_TRIPLET})

# The binutils of the target: the symbol and ELF checks read the cross tools.
find_program(CMAKE_NM ${KRO_ARMHF_TRIPLET}-nm REQUIRED)
find_program(CMAKE_READELF ${KRO_ARMHF_TRIPLET}-readelf REQUIRED)
find_program(CMAKE_OBJDUMP ${KRO_ARMHF_TRIPLET}-objdump)

# pkg-config must see only armhf .pc files (and the architecture-independent
# ones), never the native ones.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KRO_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# try_run, CTest and gtest_discover_tests run target programs through QEMU.
# -L makes the emulated program start with the cross toolchain's dynamic
# loader; LD_LIBRARY_PATH makes that loader take the C library and C++ runtime
# of the same set, the ones the programs were linked against. Without it the
# loader would pick the multiarch libc6:armhf from /lib/arm-linux-gnueabihf,
# which may be another glibc build than the loader (a Debian security update
# reaches libc6:armhf before the cross toolchain's copy): that mix crashes, in
# forked children and threaded tests alike. The other armhf libraries
# (libpng, libyuv, ...) are found in the multiarch directories on the host.
find_program(KRO_QEMU_ARM qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${KRO_QEMU_ARM};-L;${KRO_ARMHF_SYSROOT};-E;LD_LIBRARY_PATH=${KRO_ARMHF_SYSROOT}/lib)
