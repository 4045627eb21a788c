# How the build and the tests run a program built here. In a native build,
# directly; in a cross build (cmake/cross), through the emulator CMake knows
# as CMAKE_CROSSCOMPILING_EMULATOR. CTest runs a test whose command is a
# target (add_test(COMMAND target), gtest_discover_tests) through it by
# itself; everything else that starts a built program uses what follows.
#
#   ENROLINK_EMULATOR  the emulator's command line as a list, empty in a
#                      native build
#   enrolink_program(VAR TARGET)
#                      sets VAR to the path to run TARGET by: its file in a
#                      native build; in a cross build a script of the same
#                      name (run/NAME in the build tree) that runs it
#                      through the emulator. Pass it wherever a test, a
#                      script or a build step (help2man) is handed a program.
#   enrolink_emulated_script(PATH PROGRAM)
#                      in a cross build: writes the script at PATH that runs
#                      PROGRAM (a target, or a target program's file) through
#                      the emulator, as enrolink_program's do; for a built
#                      program that another one starts by its path
#   ENROLINK_EMULATOR in every test's environment: the emulator's command
#                      line as words, empty in a native build. A case that
#                      cannot run under the emulator skips itself when it is
#                      set, saying why; on a real machine it always runs.
#   ENROLINK_PYTHON    this machine's python3 (Debian's, which has pytest,
#                      mypy and jeepney), for what runs on the build machine
#   ENROLINK_TARGET_PYTHON
#                      the python3 that loads the target's libraries, for the
#                      Python package's tests and the end-to-end tests that
#                      use the package: ENROLINK_PYTHON in a native build; in
#                      a cross build the sysroot's python3 through the
#                      emulator, as the script run/python3 (its children
#                      are started through the emulator by the tests'
#                      helper, enrolink.testing.emulated)
#   enrolink_skip_under_emulation(NAME REASON)
#                      in a cross build: a test NAME, standing for one that
#                      cannot run there, that CTest reports skipped, with
#                      the reason in its output
include_guard(GLOBAL)

set(ENROLINK_EMULATOR "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(ENROLINK_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
list(JOIN ENROLINK_EMULATOR " " ENROLINK_EMULATOR_WORDS)

function(enrolink_program var target)
  if(NOT ENROLINK_EMULATOR)
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
    return()
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(script ${PROJECT_BINARY_DIR}/run/${name})
  get_property(made GLOBAL PROPERTY enrolink_program_${name})
  if(NOT made)
    enrolink_emulated_script(${script} ${target})
    set_property(GLOBAL PROPERTY enrolink_program_${name} TRUE)
  endif()
  set(${var} ${script} PARENT_SCOPE)
endfunction()

function(enrolink_emulated_script path program)
  if(TARGET ${program})
    set(program $<TARGET_FILE:${program}>)
  endif()
  list(JOIN ENROLINK_EMULATOR "\" \"" quoted)
  file(GENERATE OUTPUT ${path}
    CONTENT "#!/bin/sh\nexec \"${quoted}\" \"${program}\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endfunction()

set(ENROLINK_PYTHON /usr/bin/python3 CACHE FILEPATH
  "Python of the build machine for the tests (Debian's, which has pytest, mypy and jeepney)")
if(ENROLINK_EMULATOR)
  set(ENROLINK_TARGET_PYTHON ${PROJECT_BINARY_DIR}/run/python3)
  enrolink_emulated_script(${ENROLINK_TARGET_PYTHON} ${CMAKE_SYSROOT}/usr/bin/python3)
else()
  set(ENROLINK_TARGET_PYTHON ${ENROLINK_PYTHON})
endif()

# The same words for shell scripts (scripts/deb-check.sh): the file
# "emulator" in the build tree, one line, empty in a native build.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/emulator CONTENT "@ENROLINK_EMULATOR_WORDS@\n" @ONLY)

# CTest reads this file with the tests of the top directory, before it runs
# any: the environment it sets holds for every test of the build.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/emulator_environment.cmake
  CONTENT "set(ENV{ENROLINK_EMULATOR} \"@ENROLINK_EMULATOR_WORDS@\")\n" @ONLY)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
  ${PROJECT_BINARY_DIR}/emulator_environment.cmake)

function(enrolink_skip_under_emulation name reason)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped under emulation: ${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped under emulation: ")
endfunction()
