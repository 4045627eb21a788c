# Man pages made from the tools' own --help and --version by help2man, so
# they say what the tools say; the sections the help does not hold come from
# an include file beside each tool. Installed gzipped, as Debian keeps them.
option(ENROLINK_MAN_PAGES "Build and install the tools' man pages (needs help2man)" ON)
if(ENROLINK_MAN_PAGES)
  find_program(ENROLINK_HELP2MAN help2man)
  find_program(ENROLINK_GZIP gzip)
  if(NOT ENROLINK_HELP2MAN OR NOT ENROLINK_GZIP)
    message(FATAL_ERROR "The man pages need help2man and gzip: run scripts/deps.sh build, "
                        "or configure with -DENROLINK_MAN_PAGES=OFF")
  endif()
endif()

# A cross build runs the tools for their help through the emulator; without
# one there is no help to read, and no page rather than a wrong one.
if(ENROLINK_MAN_PAGES AND CMAKE_CROSSCOMPILING AND NOT ENROLINK_EMULATOR)
  message(FATAL_ERROR "The man pages of a cross build need the target's tools run through an "
                      "emulator: set CMAKE_CROSSCOMPILING_EMULATOR (cmake/cross does), "
                      "or configure with -DENROLINK_MAN_PAGES=OFF")
endif()

# enrolink_man_page(TARGET "one-line description" INCLUDE_FILE [SECTION])
# (section 1 unless given: 8 for the service)
function(enrolink_man_page target description include_file)
  if(NOT ENROLINK_MAN_PAGES)
    return()
  endif()
  set(section 1)
  if(ARGC GREATER 3)
    set(section ${ARGV3})
  endif()
  set(component tools)
  if(ARGC GREATER 4)
    set(component ${ARGV4})
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.${section})
  # help2man runs the program for its --help and --version (through the
  # emulator in a cross build) and names the page after the file it runs;
  # the page's date is the source's (cmake/source_date.cmake).
  enrolink_program(program ${target})
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ENROLINK_SOURCE_DATE_EPOCH}
            ${ENROLINK_HELP2MAN} --no-info --section=${section} --name=${description}
            --include=${include_file} --output=${page} ${program}
    COMMAND ${ENROLINK_GZIP} -9nf ${page}
    DEPENDS ${target} ${include_file} ${ENROLINK_SOURCE_DATE_FILE}
    COMMENT "Man page ${name}(${section})"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page}.gz)
  # For the test that groff reads every page without a warning.
  set_property(GLOBAL APPEND PROPERTY ENROLINK_MAN_PAGES_MADE ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()
