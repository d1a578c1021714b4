# Cross-builds for 64-bit Arm Linux on a Debian x86_64 host with Debian's
# cross compiler and the multiarch :arm64 development packages
# (tools/install-cross-deps.sh installs them).
#
# No sysroot: multiarch keeps the arm64 libraries in /usr/lib/aarch64-linux-gnu
# and shares the headers in /usr/include with the host.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and package files are looked up in the cross toolchain's tree,
# then in the host's: there the architecture folder above picks the arm64
# copies, and the x86_64 ones in */x86_64-linux-gnu are never searched.
# Programs run during the build (pkg-config, code generators) stay native.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Plain pkg-config answers with the x86_64 folders.
find_program(PKG_CONFIG_EXECUTABLE NAMES aarch64-linux-gnu-pkg-config REQUIRED)

# Test binaries are arm64: gtest_discover_tests runs them at build time and
# ctest runs them later, both through the user-mode emulator. "-L /" keeps
# the host's file system as the guest's: the arm64 loader and libc6:arm64
# come from the same multiarch package there. The cross toolchain's tree,
# /usr/aarch64-linux-gnu, would pair its own older loader with the multiarch
# libc found through ld.so.cache.
find_program(QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QEMU_AARCH64};-L;/")

# Debian package metadata for an arm64 package.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
