# One CTest test per unittest class of an end-to-end test file (tests/e2e),
# named e2e_<file>_<class> (test_cli.py's class Commands: e2e_cli_Commands),
# so a failure names its class and no one test runs a whole file. The classes
# are read from the file's source at configure time
# (tests/support/e2e_classes.py, run by this machine's python3: the file is
# not run, so what it imports need not be built yet, nor be this machine's);
# a change to the file configures again.
#
#   enrolink_add_e2e_tests(PYTHON FILE [ENV NAME=VALUE...] ARGS ARGUMENT...)
#
# Each test runs PYTHON FILE ARGUMENT... CLASS, with the ENV settings.
include_guard(GLOBAL)

function(enrolink_add_e2e_tests python file)
  cmake_parse_arguments(PARSE_ARGV 2 e2e "" "" "ENV;ARGS")
  execute_process(COMMAND ${ENROLINK_PYTHON} -B ${CMAKE_SOURCE_DIR}/tests/support/e2e_classes.py ${file}
    OUTPUT_VARIABLE classes ERROR_VARIABLE error RESULT_VARIABLE result)
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" classes "${classes}")
  if(NOT result EQUAL 0 OR NOT classes)
    message(FATAL_ERROR "${file} has no test classes (exit ${result}): ${error}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  get_filename_component(name ${file} NAME_WE)
  string(REGEX REPLACE "^test_" "" name ${name})
  foreach(class IN LISTS classes)
    add_test(NAME e2e_${name}_${class}
      COMMAND ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1 ${e2e_ENV}
              ${python} ${file} ${e2e_ARGS} ${class})
  endforeach()
endfunction()
