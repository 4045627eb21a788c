# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS):
# each .deb finished in place by cmake/debian/finish.sh with its table's
# Multi-Arch and maintainer scripts (enrolink_debian_package in
# cmake/packaging.cmake), at the source's time (cmake/source_date.cmake).
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT file MATCHES "\\.deb$")
    continue()
  endif()
  execute_process(COMMAND dpkg-deb -f ${file} Package
    OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(table "")
  foreach(entry IN LISTS CPACK_ENROLINK_PACKAGES)
    if(entry MATCHES "^${package}:([a-z]*):(.*)$")
      set(table "${entry}")
      set(multi_arch "${CMAKE_MATCH_1}")
      set(scripts "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  if(NOT table)
    message(FATAL_ERROR "enrolink: cpack made ${package}, which has no table in cmake/packaging.cmake")
  endif()
  execute_process(COMMAND sh ${CPACK_ENROLINK_FINISH} ${file} ${CPACK_ENROLINK_SOURCE_DATE_EPOCH}
                          "${multi_arch}" "${scripts}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "enrolink: finishing ${file} failed")
  endif()
endforeach()
