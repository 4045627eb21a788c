# Install rules, the CMake package, the pkg-config file and the Debian packages.
include(CMakePackageConfigHelpers)

set(ENROLINK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/enrolink)

install(TARGETS enrolink EXPORT enrolinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# The session library, in the same CMake package (enrolink::session) and in
# the C library's -dev package, with a pkg-config file of its own.
install(TARGETS enrolink_session EXPORT enrolinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT session_runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT enrolinkTargets NAMESPACE enrolink:: DESTINATION ${ENROLINK_CMAKE_DIR} COMPONENT dev)

configure_package_config_file(cmake/enrolinkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/enrolinkConfig.cmake INSTALL_DESTINATION ${ENROLINK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/enrolinkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/enrolinkConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/enrolinkConfigVersion.cmake
  DESTINATION ${ENROLINK_CMAKE_DIR} COMPONENT dev)

# The .pc file finds its prefix from where it lies, so the tree can move.
file(RELATIVE_PATH ENROLINK_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" ENROLINK_PC_TO_PREFIX "${ENROLINK_PC_TO_PREFIX}")
configure_file(cmake/enrolink.pc.in ${CMAKE_CURRENT_BINARY_DIR}/enrolink.pc @ONLY)
configure_file(cmake/enrolink-session.pc.in ${CMAKE_CURRENT_BINARY_DIR}/enrolink-session.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/enrolink.pc ${CMAKE_CURRENT_BINARY_DIR}/enrolink-session.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Debian packages, one table each below (enrolink_debian_package): made
# (cpack) in a build of the package preset, or of package-ARCH for another
# architecture: optimised, installing to /usr, so the libraries lie in the
# multiarch directory (GNUInstallDirs), and the Architecture is the
# target's. cpack refuses any other build (cmake/package-check.cmake), and
# finishes each package it makes (cmake/package-finish.cmake).
# The packages' maintainer: a placeholder address, to be changed here only.
set(ENROLINK_MAINTAINER "enrolink maintainers <maintainers@enrolink.example.org>")
# The packages' version: the newest entry of their one history,
# cmake/debian/changelog (Debian's format): the project's version and a
# Debian revision. Every package's changelog.Debian.gz is that file.
set(ENROLINK_CHANGELOG ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
file(STRINGS ${ENROLINK_CHANGELOG} newest_entry LIMIT_COUNT 1)
if(NOT newest_entry MATCHES "^enrolink \\(([0-9.]+)-([0-9A-Za-z.+~]+)\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: its first line is not \"enrolink (VERSION-REVISION) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog's newest entry is for ${CMAKE_MATCH_1}, the project is at "
                      "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}-1 on top")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
find_program(ENROLINK_GZIP gzip REQUIRED)
set(ENROLINK_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_command(OUTPUT ${ENROLINK_CHANGELOG_GZ}
  COMMAND ${ENROLINK_GZIP} -9nc ${ENROLINK_CHANGELOG} > ${ENROLINK_CHANGELOG_GZ}
  DEPENDS ${ENROLINK_CHANGELOG} COMMENT "changelog.Debian.gz")
add_custom_target(enrolink_changelog ALL DEPENDS ${ENROLINK_CHANGELOG_GZ})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME enrolink)
set(CPACK_PACKAGE_VENDOR "The enrolink developers")
set(CPACK_PACKAGE_CONTACT "${ENROLINK_MAINTAINER}")
# CPack puts a summary other than its default in front of every package's
# description; each package's table has its own, so the default stays.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-check.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-finish.cmake)
set(CPACK_ENROLINK_FINISH ${PROJECT_SOURCE_DIR}/cmake/debian/finish.sh)
set(CPACK_ENROLINK_SOURCE_DATE_EPOCH "${ENROLINK_SOURCE_DATE_EPOCH}")
set(CPACK_ENROLINK_BUILD_TYPE "${CMAKE_BUILD_TYPE}")
set(CPACK_ENROLINK_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_ENROLINK_SANITIZE "${ENROLINK_SANITIZE}")
# The target's tools for the packages' binaries: stripped in a release
# build; in a RelWithDebInfo build stripped too, their debug information
# in a PACKAGE-dbgsym beside each (a .ddeb, as Debian names them).
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
else()
  set(CPACK_STRIP_FILES ON)
endif()
# The Architecture of a cross build's packages: the target's, from its GNU
# triplet (dpkg names the build machine's otherwise).
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    message(FATAL_ERROR "dpkg-architecture knows no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
endif()
# The C library's version the packaged libraries need at most (armhf's
# 64-bit time calls came in 2.34); scripts/deb-check.sh holds every binary
# to its package's. dpkg-shlibdeps finds it by itself on the build machine, but
# not a cross target's, whose C library is unpacked in its sysroot, not
# installed (dpkg has no record of it).
set(ENROLINK_LIBC_DEPENDS "libc6 (>= 2.34)")
# The tool links the C++ run-time statically, and with it calls of the C
# library's 2.36 (arc4random, for std::random_device).
set(ENROLINK_TOOLS_LIBC_DEPENDS "libc6 (>= 2.36)")
set(ENROLINK_CXX_DEPENDS "libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
# What dpkg-shlibdeps would find for the C libraries, which a cross build
# names (the target's C library is the cross compiler's copy, no package).
set(ENROLINK_CROSS_LIBC_DEPENDS "")
if(CMAKE_CROSSCOMPILING)
  set(ENROLINK_CROSS_LIBC_DEPENDS "${ENROLINK_LIBC_DEPENDS}")
endif()
# A library package's shlibs file, so that a package built against it
# depends on it at the version that brought the newest symbol it uses.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The licence's terms, below the copyright line in LICENSE: each package's
# copyright file (cmake/copyright.in) holds them.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(FIND "${license_text}" "${ENROLINK_COPYRIGHT_LINE}" at)
string(LENGTH "${ENROLINK_COPYRIGHT_LINE}" length)
math(EXPR at "${at} + ${length}")
string(SUBSTRING "${license_text}" ${at} -1 ENROLINK_LICENSE_TERMS)
string(STRIP "${ENROLINK_LICENSE_TERMS}" ENROLINK_LICENSE_TERMS)
# The ldconfig trigger of a library package (in place of the maintainer
# scripts CPack would write for it).
file(WRITE ${PROJECT_BINARY_DIR}/debian/ldconfig/triggers "activate-noawait ldconfig\n")

# A description's paragraphs (separated by an empty line) as lines of at
# most 72 characters, the paragraphs still apart: CPack's Description field
# takes the lines as they are.
function(enrolink_debian_wrap text out)
  if(text MATCHES ";")
    message(FATAL_ERROR "a package description without ';', please: ${text}")
  endif()
  string(REPLACE "\n\n" ";" paragraphs "${text}")
  set(wrapped "")
  foreach(paragraph IN LISTS paragraphs)
    string(REGEX REPLACE "[ \n]+" ";" words "${paragraph}")
    set(line "")
    foreach(word IN LISTS words)
      string(LENGTH "${line} ${word}" length)
      if(line AND length GREATER 72)
        string(APPEND wrapped "${line}\n")
        set(line "${word}")
      elseif(line)
        string(APPEND line " ${word}")
      else()
        set(line "${word}")
      endif()
    endforeach()
    string(APPEND wrapped "${line}\n\n")
  endforeach()
  string(REGEX REPLACE "\n+$" "" wrapped "${wrapped}")
  set(${out} "${wrapped}" PARENT_SCOPE)
endfunction()

# One Debian package, as a table of its fields:
#   enrolink_debian_package(COMPONENT NAME package SECTION section
#     SUMMARY "one line" DESCRIPTION "what it is for, in paragraphs"
#     [ARCHITECTURE all] [MULTI_ARCH same|foreign]
#     [COMPONENT_DEPENDS component...]   each "package (= version)"
#     [DEPENDS "..."] [RECOMMENDS "..."] [BREAKS "..."] [REPLACES "..."]
#     [SHLIBDEPS]                        dpkg-shlibdeps finds the rest (not
#                                        beside a library built with it)
#     [SYMBOLS file]                     its symbols file (deb-symbols(5))
#     [LDCONFIG]                         a shared library: the ldconfig trigger
#     [SCRIPTS file...])                 its maintainer scripts
# It installs the package's copyright file and changelog.Debian.gz into
# /usr/share/doc/PACKAGE, and gives cmake/package-finish.cmake its
# Multi-Arch (CPack has no field for it) and its maintainer scripts. A
# file that moves from one package to another: BREAKS and REPLACES of the
# package it comes to name the one it left, "(<< the version it came in)".
function(enrolink_debian_package component)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SHLIBDEPS;LDCONFIG"
    "NAME;SECTION;SUMMARY;DESCRIPTION;ARCHITECTURE;MULTI_ARCH;SYMBOLS;DEPENDS;RECOMMENDS;BREAKS;REPLACES"
    "COMPONENT_DEPENDS;SCRIPTS")
  if(NOT arg_NAME OR NOT arg_SECTION OR NOT arg_SUMMARY OR NOT arg_DESCRIPTION)
    message(FATAL_ERROR "enrolink_debian_package(${component}): NAME, SECTION, SUMMARY and DESCRIPTION")
  endif()
  if(arg_MULTI_ARCH AND NOT arg_MULTI_ARCH MATCHES "^(same|foreign)$")
    message(FATAL_ERROR "enrolink_debian_package(${component}): MULTI_ARCH same or foreign")
  endif()
  string(TOUPPER ${component} upper)
  set(prefix CPACK_DEBIAN_${upper})
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${component} PARENT_SCOPE)
  set(${prefix}_PACKAGE_NAME ${arg_NAME} PARENT_SCOPE)
  set(${prefix}_PACKAGE_SECTION ${arg_SECTION} PARENT_SCOPE)
  enrolink_debian_wrap("${arg_DESCRIPTION}" description)
  set(${prefix}_DESCRIPTION "${arg_SUMMARY}\n${description}" PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DEPENDS ${arg_COMPONENT_DEPENDS} PARENT_SCOPE)
  foreach(field ARCHITECTURE DEPENDS RECOMMENDS BREAKS REPLACES)
    if(arg_${field})
      set(${prefix}_PACKAGE_${field} "${arg_${field}}" PARENT_SCOPE)
    endif()
  endforeach()
  if(arg_SHLIBDEPS AND NOT CMAKE_CROSSCOMPILING)
    set(${prefix}_PACKAGE_SHLIBDEPS ON PARENT_SCOPE)
  else()
    set(${prefix}_PACKAGE_SHLIBDEPS OFF PARENT_SCOPE)
  endif()
  set(control_extra ${arg_SCRIPTS})
  if(arg_SYMBOLS)
    set(symbols ${PROJECT_BINARY_DIR}/debian/${arg_NAME}/symbols)
    configure_file(${arg_SYMBOLS} ${symbols} COPYONLY)
    list(APPEND control_extra ${symbols})
  endif()
  if(arg_LDCONFIG)
    list(APPEND control_extra ${PROJECT_BINARY_DIR}/debian/ldconfig/triggers)
  endif()
  set(${prefix}_PACKAGE_CONTROL_EXTRA ${control_extra} PARENT_SCOPE)
  set(scripts "")
  foreach(script IN LISTS arg_SCRIPTS)
    get_filename_component(script ${script} NAME)
    string(APPEND scripts ",${script}")
  endforeach()
  set(CPACK_ENROLINK_PACKAGES ${CPACK_ENROLINK_PACKAGES}
    "${arg_NAME}:${arg_MULTI_ARCH}:${scripts}" PARENT_SCOPE)

  set(ENROLINK_PACKAGE ${arg_NAME})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in
    ${PROJECT_BINARY_DIR}/copyright/${arg_NAME} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/copyright/${arg_NAME}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${arg_NAME} RENAME copyright COMPONENT ${component})
  install(FILES ${ENROLINK_CHANGELOG_GZ}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${arg_NAME} COMPONENT ${component})
endfunction()

set(CPACK_COMPONENTS_ALL "")
set(ENROLINK_C_LIBRARY "The enrolment module's C library: one call per command \
of the module on its serial port (enrol, verify, list, read and delete users, \
status, reset), each checked against the protocol's frames.")
enrolink_debian_package(runtime NAME libenrolink1 SECTION libs MULTI_ARCH same
  SUMMARY "enrolment module library on a serial port (C)"
  DESCRIPTION "${ENROLINK_C_LIBRARY}\n\nThis package holds the shared library."
  DEPENDS "${ENROLINK_CROSS_LIBC_DEPENDS}" SHLIBDEPS LDCONFIG
  SYMBOLS ${PROJECT_SOURCE_DIR}/cmake/libenrolink1.symbols)
enrolink_debian_package(session_runtime NAME libenrolink-session1 SECTION libs MULTI_ARCH same
  SUMMARY "enrolment module sessions: many modules, failures as values"
  DESCRIPTION "The enrolment module's session library: any number of modules in one \
process, each on a session that holds its port's lock, runs every command within \
a budget and keeps its last failure as a value (kind, stage, code, state, errno). \
The C++ interface, the tool, the service and the Python package run on it.\n\n\
This package holds the shared library."
  DEPENDS "${ENROLINK_CROSS_LIBC_DEPENDS}" SHLIBDEPS LDCONFIG
  SYMBOLS ${PROJECT_SOURCE_DIR}/cmake/libenrolink-session1.symbols)
enrolink_debian_package(dev NAME libenrolink-dev SECTION libdevel MULTI_ARCH same
  SUMMARY "enrolment module libraries on a serial port (C development files)"
  DESCRIPTION "${ENROLINK_C_LIBRARY}\n\nThis package holds the headers of the C \
library and of the session library, their CMake package (enrolink::enrolink, \
enrolink::session) and pkg-config files."
  COMPONENT_DEPENDS runtime session_runtime)
if(BUILD_SHARED_LIBS)
  set(ENROLINK_CXX_LIBRARY "The enrolment module's C++ interface: enrolink::Module, \
one per module, safe to share between threads, with a budget on every call and \
the failures as exceptions.")
  # dpkg-shlibdeps cannot see libenrolink-session1 while it is being built beside it.
  enrolink_debian_package(cxx_runtime NAME libenrolinkxx1 SECTION libs MULTI_ARCH same
    SUMMARY "enrolment module library on a serial port (C++ interface)"
    DESCRIPTION "${ENROLINK_CXX_LIBRARY}\n\nThis package holds the shared library."
    COMPONENT_DEPENDS session_runtime LDCONFIG
    DEPENDS "${ENROLINK_LIBC_DEPENDS}, ${ENROLINK_CXX_DEPENDS}")
  enrolink_debian_package(cxx_dev NAME libenrolinkxx-dev SECTION libdevel MULTI_ARCH same
    SUMMARY "enrolment module library on a serial port (C++ development files)"
    DESCRIPTION "${ENROLINK_CXX_LIBRARY}\n\nThis package holds the header \
enrolink.hpp, the CMake package (enrolink::enrolinkxx) and the pkg-config file."
    COMPONENT_DEPENDS cxx_runtime dev)
endif()
if(ENROLINK_BUILD_TOOLS)
  # dpkg-shlibdeps cannot see libenrolink-session1 while it is being built
  # beside the tools, so their other needs are named here. Their client of
  # the service, enrolink-bus, links the C++ interface's library (the tool
  # itself has it built in).
  set(tools_depends "${ENROLINK_TOOLS_LIBC_DEPENDS}, ${ENROLINK_CXX_DEPENDS}")
  set(tools_components session_runtime)
  if(TARGET enrolink_bus)
    string(APPEND tools_depends ", libsystemd0 (>= 252)")
    list(APPEND tools_components cxx_runtime)
  endif()
  enrolink_debian_package(tools NAME enrolink-tools SECTION utils MULTI_ARCH foreign
    SUMMARY "enrolment module bring-up tool and virtual module"
    DESCRIPTION "enrolink runs any command of an enrolment module on a serial \
port (or through enrolinkd with --bus), lists the ports, watches and decodes a \
line's traffic and reports a module's health for Prometheus. enrolink-sim is a \
virtual module on a pseudo-terminal, with scenarios, faults and replays of \
captured traffic, for tests without the hardware."
    COMPONENT_DEPENDS ${tools_components} DEPENDS "${tools_depends}")
endif()
if(ENROLINK_BUILD_TOOLS AND ENROLINK_BUILD_SERVICE)
  # It runs each module on a session of its own (libenrolink-session1). Its
  # maintainer scripts make its user and groups, tell systemd and the bus of
  # the unit and the policy, and enable the unit on a first installation
  # whose configuration names a module (README.Debian).
  enrolink_debian_package(service NAME enrolinkd SECTION admin MULTI_ARCH foreign
    SUMMARY "enrolment modules on D-Bus for many programs, each with its role"
    DESCRIPTION "enrolinkd serves the enrolment modules of a host on the system \
bus (org.enrolink1), one object per module, each module's port held by the \
service alone. Callers get roles from their groups: enrolink-observe reads the \
state, enrolink also verifies, enrolink-admin also manages the users. Runs \
under systemd with its watchdog, logs to the journal and reloads its \
configuration without dropping the modules it keeps."
    COMPONENT_DEPENDS session_runtime
    DEPENDS "${ENROLINK_LIBC_DEPENDS}, ${ENROLINK_CXX_DEPENDS}, libsystemd0 (>= 252), dbus-system-bus | dbus, systemd"
    SCRIPTS ${PROJECT_SOURCE_DIR}/service/debian/postinst
            ${PROJECT_SOURCE_DIR}/service/debian/prerm ${PROJECT_SOURCE_DIR}/service/debian/postrm)
endif()
# python3-enrolink: pure Python for every architecture, loading the
# libraries of the interpreter's own; no Multi-Arch (a foreign package
# could be used by a python3 of another architecture, whose libraries it
# would not have). enrolink.bus, the client of enrolinkd, needs jeepney.
enrolink_debian_package(python NAME python3-enrolink SECTION python ARCHITECTURE all
  SUMMARY "enrolment module on a serial port (Python 3)"
  DESCRIPTION "The enrolment module's Python package: enrolink.Module over the \
session library (ctypes), with asyncio calls (enrolink.aio), a pytest plugin \
and fixtures for the virtual module, and enrolink.bus, the client of enrolinkd, \
which needs python3-jeepney."
  COMPONENT_DEPENDS runtime session_runtime
  DEPENDS "python3 (>= 3.9)" RECOMMENDS python3-jeepney)
# cockpit-enrolink: the page for the web console (web/), for every
# architecture. The bridge runs it on the host of the service; the menu entry
# needs the console's shell (cockpit-system).
enrolink_debian_package(cockpit NAME cockpit-enrolink SECTION admin ARCHITECTURE all
  MULTI_ARCH foreign
  SUMMARY "enrolment modules in the Cockpit web console"
  DESCRIPTION "A page for Cockpit: the host's enrolment modules through \
enrolinkd, their state, counters and users, with enrolment, verification and \
deletion for those whose roles allow them, in the browser of whoever logs in."
  DEPENDS "cockpit-bridge, cockpit-system" RECOMMENDS enrolinkd)

if(ENROLINK_BUILD_TOOLS)
  install(FILES examples/udev/99-enrolink.rules
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/enrolink-tools/examples COMPONENT tools)
endif()

include(CPack)
