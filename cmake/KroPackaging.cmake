# Debian packages of the install components (cpack in a build tree, or
# scripts/package for the native and the armhf build):
#   krov5x6vcapsrc      the plugin and the tools (krocap with its stand-ins)
#   krov5x6vcapsrc-dev  the stand-ins' headers, pkg-config files and CMake packages
# The architecture is the build's target in Debian's naming, Depends comes
# from dpkg-shlibdeps over the packaged programs and libraries (for the armhf
# build, against the armhf libraries of the multiarch folders), and the
# version is the project's with the commit it was built from
# (cmake/KroCPackConfig.cmake.in works it out when the package is made).

# Each package carries its copyright and a changelog in its doc folder.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KRO_DEV_PACKAGE_NAME} COMPONENT dev)
# The changelog names the commit; every build looks at the commit again.
set(CPACK_PACKAGE_CONTACT "the krov5x6vcapsrc developers <krov5x6vcapsrc@users.noreply.invalid>")
set(KRO_CHANGELOG_DIR ${PROJECT_BINARY_DIR}/install/changelog)
add_custom_target(kro_changelog ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBASE_VERSION=${PROJECT_VERSION}
          -DPACKAGE=${KRO_PACKAGE_NAME} "-DCONTACT=${CPACK_PACKAGE_CONTACT}" -DOUT=${KRO_CHANGELOG_DIR}
          -P ${PROJECT_SOURCE_DIR}/cmake/KroVersion.cmake
  BYPRODUCTS ${KRO_CHANGELOG_DIR}/changelog.gz
  VERBATIM)
install(FILES ${KRO_CHANGELOG_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KRO_PACKAGE_NAME} COMPONENT tools)
install(FILES ${KRO_CHANGELOG_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KRO_DEV_PACKAGE_NAME} COMPONENT dev)

if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
    set(KRO_DEB_ARCH armhf)
  else()
    message(STATUS "No Debian architecture is known for ${CMAKE_SYSTEM_PROCESSOR}: no packages")
    return()
  endif()
else()
  find_program(KRO_DPKG dpkg)
  if(NOT KRO_DPKG)
    return()
  endif()
  execute_process(COMMAND ${KRO_DPKG} --print-architecture
    OUTPUT_VARIABLE KRO_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KRO_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "the krov5x6vcapsrc developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# cpack -B DIR puts them elsewhere.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KRO_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The stand-ins krocap links live in the package's own library folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CPACK_PACKAGING_INSTALL_PREFIX}/${KRO_LIBRARY_INSTALL_DIR})

include(CPackComponent)
cpack_add_component_group(runtime)
cpack_add_component_group(dev)
cpack_add_component(plugin GROUP runtime)
cpack_add_component(tools GROUP runtime)
cpack_add_component(dev GROUP dev)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KRO_PACKAGE_NAME})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "V4L2 capture source plugin for the kro media framework
libkrov5x6vcapsrc.so is the framework's v4l2src source plugin: it captures
frames from a V4L2 camera and hands them downstream in place. krocap runs the
plugin the way the framework does, with a host and an ISP library standing in
for the framework's, and a simulated camera for machines without one.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KRO_DEV_PACKAGE_NAME})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "kro plugin host and simulated V4L2 camera (development files)
The headers, pkg-config files and CMake packages (krohost, v4l2sim) of the
host, ISP library and simulated camera that krocap runs the V4L2 capture
source plugin with, so that another plugin of the framework can be tested
off the board the same way.")

# The package version and the changelog are made when cpack runs, from the
# commit checked out then.
configure_file(${PROJECT_SOURCE_DIR}/cmake/KroCPackConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KroCPackConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/KroCPackConfig.cmake)

include(CPack)
