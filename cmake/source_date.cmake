# The time the man pages and the packages' files carry, so that the same
# source gives the same bytes (reproducible builds' SOURCE_DATE_EPOCH): the
# environment's when set, else the last commit's, else that of the newest
# entry of cmake/debian/changelog (a tree without git's history). Read when
# the build is configured, which a new commit makes the build do again (git's
# log of HEAD changes); ENROLINK_SOURCE_DATE_FILE holds it for what is made
# with it, so that it is made again when the time changes.
set(ENROLINK_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(NOT ENROLINK_SOURCE_DATE_EPOCH)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE ENROLINK_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --path-format=absolute
                            --git-path logs/HEAD --git-path HEAD
      OUTPUT_VARIABLE head_files OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE "\n" ";" head_files "${head_files}")
    foreach(head_file IN LISTS head_files)
      if(EXISTS "${head_file}")
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${head_file}")
      endif()
    endforeach()
  endif()
endif()
if(NOT ENROLINK_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- .*>  " "" changelog_date "${trailer}")
  execute_process(COMMAND date -u -d "${changelog_date}" +%s
    OUTPUT_VARIABLE ENROLINK_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT ENROLINK_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no source date: set SOURCE_DATE_EPOCH (seconds since 1970)")
endif()
set(ENROLINK_SOURCE_DATE_FILE ${PROJECT_BINARY_DIR}/source-date-epoch)
file(CONFIGURE OUTPUT ${ENROLINK_SOURCE_DATE_FILE} CONTENT "${ENROLINK_SOURCE_DATE_EPOCH}\n")
