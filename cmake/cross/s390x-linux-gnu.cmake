# Cross build for s390x-linux-gnu (cmake/cross/toolchain.cmake says how).
set(ENROLINK_CROSS_TRIPLET s390x-linux-gnu)
set(ENROLINK_CROSS_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
