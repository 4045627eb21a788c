# A cross build for Debian's cross compilers, run under qemu-user. Each
# target's toolchain file (cmake/cross/TRIPLET.cmake) names its triplet and
# includes this one; scripts/deps.sh cross ARCH installs the compiler and the
# emulator and assembles the target's sysroot.
#
#   cmake --preset cross-arm64       (or: --toolchain cmake/cross/aarch64-linux-gnu.cmake)
#
# The target's libraries and headers come from its sysroot: Debian's packages
# for ARCH unpacked into a folder (cmake/cross/sysroot.cmake says where), its
# C library, libsystemd, GoogleTest and python3 among them. The compiler's own
# run-time (libstdc++, libgcc) and the C library's headers it finds in its own
# tree first (/usr/TRIPLET), the same versions as the sysroot's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ENROLINK_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${ENROLINK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ENROLINK_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ENROLINK_CROSS_TRIPLET})

# The Debian architecture of the triplet, whose sysroot this is.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/targets target REGEX " ${ENROLINK_CROSS_TRIPLET}$")
string(REGEX REPLACE " .*" "" ENROLINK_CROSS_ARCH "${target}")
include(${CMAKE_CURRENT_LIST_DIR}/sysroot.cmake)
enrolink_sysroot(sysroot ${ENROLINK_CROSS_ARCH})
if(NOT IS_DIRECTORY ${sysroot})
  message(FATAL_ERROR "no sysroot for ${ENROLINK_CROSS_ARCH} in ${sysroot}: run scripts/deps.sh cross ${ENROLINK_CROSS_ARCH}")
endif()
set(CMAKE_SYSROOT ${sysroot})

# Every target program a build or a test runs (the tests, the man pages'
# --help, the tools the end-to-end tests start, the target's python3) runs
# through this, its loader and libraries found in the sysroot (-L). qemu
# names each emulator by the first word of the triplet.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${ENROLINK_CROSS_PROCESSOR} -L ${CMAKE_SYSROOT})

# The target's own libraries and headers only, never the build machine's;
# programs (python3, help2man, qemu) from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the sysroot's .pc files only, and puts the sysroot before
# the paths they give.
set(ENV{PKG_CONFIG_LIBDIR}
    ${CMAKE_SYSROOT}/usr/lib/${ENROLINK_CROSS_TRIPLET}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
