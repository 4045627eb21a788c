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

# Debian packages: libenrolink1 (runtime), libenrolink-dev, libenrolinkxx1
# and libenrolinkxx-dev (the C++ interface), enrolink-tools,
# python3-enrolink. Made (cpack) in a build of the package preset, or of
# package-ARCH for another architecture: optimised, installing to /usr, so
# the libraries lie in the multiarch directory (GNUInstallDirs), and the
# Architecture is the target's. cpack refuses any other build
# (cmake/package-check.cmake).
# The packages' maintainer: a placeholder address, to be changed here only.
set(ENROLINK_MAINTAINER "enrolink maintainers <maintainers@enrolink.example.org>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME enrolink)
set(CPACK_PACKAGE_VENDOR "The enrolink developers")
set(CPACK_PACKAGE_CONTACT "${ENROLINK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-check.cmake)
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
set(CPACK_COMPONENTS_ALL runtime session_runtime dev)
if(BUILD_SHARED_LIBS)
  list(APPEND CPACK_COMPONENTS_ALL cxx_runtime cxx_dev)
endif()
if(ENROLINK_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libenrolink1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "enrolink shared library")
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${ENROLINK_LIBC_DEPENDS}")
endif()

# A library package's shlibs and symbols files, so that a package built
# against it depends on it at the version that brought the newest symbol it
# uses: libenrolink1 (>= 1.0.0).
#   enrolink_debian_symbols(COMPONENT SYMBOLS_FILE)
# SYMBOLS_FILE is in Debian's format (deb-symbols(5)); a new export adds its
# line with the version that brings it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
function(enrolink_debian_symbols component file)
  string(TOUPPER ${component} upper)
  set(control ${PROJECT_BINARY_DIR}/debian/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  configure_file(${file} ${control}/symbols COPYONLY)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${control}/symbols PARENT_SCOPE)
endfunction()
enrolink_debian_symbols(runtime ${PROJECT_SOURCE_DIR}/cmake/libenrolink1.symbols)
set(CPACK_DEBIAN_SESSION_RUNTIME_PACKAGE_NAME libenrolink-session1)
set(CPACK_DEBIAN_SESSION_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_SESSION_RUNTIME_DESCRIPTION "enrolink session library: many modules, failures as values")
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_SESSION_RUNTIME_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_SESSION_RUNTIME_PACKAGE_DEPENDS "${ENROLINK_LIBC_DEPENDS}")
endif()
enrolink_debian_symbols(session_runtime ${PROJECT_SOURCE_DIR}/cmake/libenrolink-session1.symbols)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libenrolink-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "enrolink headers, CMake package and pkg-config files")
set(CPACK_COMPONENT_DEV_DEPENDS runtime session_runtime)
set(CPACK_DEBIAN_CXX_RUNTIME_PACKAGE_NAME libenrolinkxx1)
set(CPACK_DEBIAN_CXX_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_CXX_RUNTIME_DESCRIPTION "enrolink C++ interface shared library")
set(CPACK_COMPONENT_CXX_RUNTIME_DEPENDS session_runtime)
# dpkg-shlibdeps cannot see libenrolink-session1 while it is being built beside it.
set(CPACK_DEBIAN_CXX_RUNTIME_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_CXX_RUNTIME_PACKAGE_DEPENDS "${ENROLINK_LIBC_DEPENDS}, libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
set(CPACK_DEBIAN_CXX_DEV_PACKAGE_NAME libenrolinkxx-dev)
set(CPACK_DEBIAN_CXX_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_CXX_DEV_DESCRIPTION "enrolink C++ interface header, CMake package and pkg-config file")
set(CPACK_COMPONENT_CXX_DEV_DEPENDS cxx_runtime dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME enrolink-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "enrolink bring-up tool and virtual module")
set(CPACK_COMPONENT_TOOLS_DEPENDS session_runtime)
# dpkg-shlibdeps cannot see libenrolink-session1 while it is being built beside the
# tools, so their other needs are named here.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ENROLINK_TOOLS_LIBC_DEPENDS}, libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
if(TARGET enrolink_bus)  # the tool's client of the service, enrolink-bus
  string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", libsystemd0 (>= 252)")
  # enrolink-bus links the C++ interface's library (the tool itself has it built in).
  set(CPACK_COMPONENT_TOOLS_DEPENDS session_runtime cxx_runtime)
endif()
# enrolinkd: the service, its unit, its user and groups, its bus policy.
if(ENROLINK_BUILD_TOOLS AND ENROLINK_BUILD_SERVICE)
  list(APPEND CPACK_COMPONENTS_ALL service)
  set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME enrolinkd)
  set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION admin)
  set(CPACK_COMPONENT_SERVICE_DESCRIPTION
    "enrolment modules on D-Bus for many programs, each with its role")
  # It runs each module on a session of its own (libenrolink-session1).
  set(CPACK_COMPONENT_SERVICE_DEPENDS session_runtime)
  set(CPACK_DEBIAN_SERVICE_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS
    "${ENROLINK_LIBC_DEPENDS}, libstdc++6 (>= 12), libgcc-s1 (>= 3.0), libsystemd0 (>= 252), dbus-system-bus | dbus, systemd")
  # On installation its user and groups are made, systemd and the bus told of
  # the new unit and policy; the unit is enabled by the administrator once a
  # module is configured.
  set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/service/debian/postinst
    ${PROJECT_SOURCE_DIR}/service/debian/prerm ${PROJECT_SOURCE_DIR}/service/debian/postrm)
endif()
# python3-enrolink: the pure-Python package, for every architecture.
list(APPEND CPACK_COMPONENTS_ALL python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-enrolink)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "enrolink Python package (ctypes over libenrolink-session1 and libenrolink1)")
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime session_runtime)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
# enrolink.bus, the client of enrolinkd, is built on jeepney.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.9), python3-jeepney")

# Each package carries the copyright and licence in its documentation folder,
# made from LICENSE: its copyright line and, below it, the licence's terms.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(FIND "${license_text}" "${ENROLINK_COPYRIGHT_LINE}" at)
string(LENGTH "${ENROLINK_COPYRIGHT_LINE}" length)
math(EXPR at "${at} + ${length}")
string(SUBSTRING "${license_text}" ${at} -1 ENROLINK_LICENSE_TERMS)
string(STRIP "${ENROLINK_LICENSE_TERMS}" ENROLINK_LICENSE_TERMS)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(ENROLINK_PACKAGE ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  configure_file(cmake/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright/${ENROLINK_PACKAGE} @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright/${ENROLINK_PACKAGE}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ENROLINK_PACKAGE} RENAME copyright
    COMPONENT ${component})
endforeach()
if(ENROLINK_BUILD_TOOLS)
  install(FILES examples/udev/99-enrolink.rules
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/enrolink-tools/examples COMPONENT tools)
endif()

include(CPack)
