# Where a cross target's sysroot is: the target's own Debian packages, unpacked
# by scripts/deps.sh cross ARCH into build-sysroot-ARCH/root of the checkout
# (beside it there: "packages", what it was made of), kept between builds and
# shared by every build for ARCH (cross-ARCH, package-ARCH).
# Inside the checkout, not in a home folder: the tests run some programs as
# another user (nobody), and those must read it too.
# The toolchain files include this file; scripts/deps.sh asks for ARCH's
# folder by running it as a script:
#   cmake -P cmake/cross/sysroot.cmake ARCH
function(enrolink_sysroot var arch)
  get_filename_component(checkout ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../.. ABSOLUTE)
  set(${var} ${checkout}/build-sysroot-${arch}/root PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  math(EXPR last "${CMAKE_ARGC} - 1")
  enrolink_sysroot(folder "${CMAKE_ARGV${last}}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${folder}")  # on standard output
endif()
