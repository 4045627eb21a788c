# Run by cpack before it packs (CPACK_PRE_BUILD_SCRIPTS): packages come only
# from a build made for them, never from a debug or instrumented build under
# the release's names, nor from one whose library would lie outside /usr's
# multiarch directory. The package and package-ARCH presets make such builds.
set(build "${CPACK_ENROLINK_BUILD_TYPE}")
set(why "")
if(NOT build MATCHES "^(Release|MinSizeRel|RelWithDebInfo)$")
  set(why "this is a ${build} build, not an optimised one")
elseif(CPACK_ENROLINK_SANITIZE)
  set(why "this build is instrumented with the sanitizers")
elseif(NOT CPACK_ENROLINK_INSTALL_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  set(why "this build installs to ${CPACK_ENROLINK_INSTALL_PREFIX}, the packages to \
${CPACK_PACKAGING_INSTALL_PREFIX}: its library directory is not the packages' one")
endif()
if(why)
  message(FATAL_ERROR "enrolink: no Debian packages from this build: ${why}. "
                      "Make them in a build of the package preset: cmake --preset package && "
                      "cmake --build --preset package && (cd build-package && cpack -G DEB); "
                      "package-ARCH for another architecture.")
endif()
