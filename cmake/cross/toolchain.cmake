# A cross build for Debian's cross compilers, run under qemu-user. Each
# target's toolchain file (cmake/cross/TRIPLET.cmake) names its triplet and
# includes this one; scripts/deps.sh cross ARCH installs what it needs.
#
#   cmake --preset cross-arm64       (or: --toolchain cmake/cross/aarch64-linux-gnu.cmake)
#
# The target's libraries come from two places, both Debian's: its C and C++
# run-time from the cross compiler's own tree (/usr/TRIPLET), its GoogleTest
# from the multiarch directory (/usr/lib/TRIPLET, dpkg --add-architecture).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ENROLINK_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${ENROLINK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ENROLINK_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ENROLINK_CROSS_TRIPLET})

# Every target program a build or a test runs (the tests, the man pages'
# --help, the tools the end-to-end tests start) runs through this, with the
# target's run-time found under /usr/TRIPLET: its loader by -L, its C and C++
# libraries by the program's LD_LIBRARY_PATH, ahead of a multiarch libc6:ARCH
# the machine may have too, whose libc is not that loader's.
set(CMAKE_CROSSCOMPILING_EMULATOR ${ENROLINK_CROSS_QEMU} -L /usr/${ENROLINK_CROSS_TRIPLET}
    -E LD_LIBRARY_PATH=/usr/${ENROLINK_CROSS_TRIPLET}/lib)

# The target's own libraries and headers only, never the build machine's;
# programs (python3, help2man, qemu) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ENROLINK_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads the target's .pc files only (none of the build machine's).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ENROLINK_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
