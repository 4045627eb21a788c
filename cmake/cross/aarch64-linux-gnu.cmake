# Cross build for aarch64-linux-gnu (cmake/cross/toolchain.cmake says how).
set(ENROLINK_CROSS_TRIPLET aarch64-linux-gnu)
set(ENROLINK_CROSS_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
