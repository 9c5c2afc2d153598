# Cross-building for arm64 (aarch64) with Debian's cross toolchain
# (crossbuild-essential-arm64) and the arm64 -dev packages installed through
# multiarch. Programs built this way run here under qemu-user
# (qemu-aarch64-static), which CMake uses as the emulator for test listing.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and headers from the arm64 packages only; programs (pkg-config,
# the compilers) from the machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# The machine's pkg-config, reading the arm64 packages' .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(SUITE_QEMU_AARCH64 qemu-aarch64-static)
if(SUITE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SUITE_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
