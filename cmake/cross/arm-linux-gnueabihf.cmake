# Cross build for arm-linux-gnueabihf (cmake/cross/toolchain.cmake says how).
set(ENROLINK_CROSS_TRIPLET arm-linux-gnueabihf)
set(ENROLINK_CROSS_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
