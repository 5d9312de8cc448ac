# Where `cmake --install` (and the packages) put things, by component:
#   plugin  the plugin, in the framework's plugin folder
#   tools   krocap, the stand-ins it loads the plugin with (host, ISP library,
#           simulated camera), its manual page and completion, the copyright
#   dev     the stand-ins' headers with the framework declarations they use,
#           pkg-config files and CMake package configurations
# Every folder is relative to the install prefix, so one build installs under
# any prefix, and the RUNPATHs are $ORIGIN-relative: nothing installed names
# the build tree.
include(GNUInstallDirs)

set(KRO_PLUGIN_INSTALL_DIR "lib/kro/plugins" CACHE STRING
    "Folder (relative to the install prefix) where the framework loads its plugins")
set(KRO_LIBRARY_INSTALL_DIR "lib/kro" CACHE STRING
    "Folder (relative to the install prefix) of the stand-ins' libraries krocap loads the plugin with")
set(KRO_FRAMEWORK_HEADER_INSTALL_DIR "${CMAKE_INSTALL_INCLUDEDIR}/kro")
# pkg-config files and CMake packages go to the target's multiarch folder
# (Debian's pkg-config and find_package look there under any prefix, and a
# cross pkg-config only there), whatever the prefix.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(KRO_ARCH_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(KRO_ARCH_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()
set(KRO_CMAKE_INSTALL_DIR "${KRO_ARCH_LIBDIR}/cmake")
set(KRO_PKGCONFIG_INSTALL_DIR "${KRO_ARCH_LIBDIR}/pkgconfig")
# The packages' names; each package has its copyright file in its own doc folder.
set(KRO_PACKAGE_NAME krov5x6vcapsrc)
set(KRO_DEV_PACKAGE_NAME krov5x6vcapsrc-dev)

# kro_relative_dir(VAR FROM TO): the path from install folder FROM to TO.
function(kro_relative_dir var from to)
  cmake_path(ABSOLUTE_PATH from BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
  cmake_path(ABSOLUTE_PATH to BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
  file(RELATIVE_PATH rel "${from}" "${to}")
  string(REGEX REPLACE "/$" "" rel "${rel}")
  if(rel STREQUAL "")
    set(rel .)
  endif()
  set(${var} "${rel}" PARENT_SCOPE)
endfunction()

# kro_install_runpath(TARGET FOLDER): TARGET, installed in FOLDER, finds the
# stand-ins' libraries through a RUNPATH relative to itself.
function(kro_install_runpath target folder)
  kro_relative_dir(rel "${folder}" "${KRO_LIBRARY_INSTALL_DIR}")
  if(rel STREQUAL ".")
    set(runpath "$ORIGIN")
  else()
    set(runpath "$ORIGIN/${rel}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${runpath}")
endfunction()

# kro_install_dev_package(NAME EXPORT DESCRIPTION text LIBS flags [CFLAGS flags]
#                         [DEPENDENCIES package...]): the dev component's
# pkg-config file NAME.pc and CMake package NAME (targets NAME::..., the
# variables NAME_INCLUDE_DIR and NAME_PLUGIN_DIR). Both find the prefix from
# their own place, so a tree installed under any prefix or DESTDIR works.
include(CMakePackageConfigHelpers)
function(kro_install_dev_package name export)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "DESCRIPTION;LIBS;CFLAGS" "DEPENDENCIES")
  set(description "${arg_DESCRIPTION}")
  set(libs "${arg_LIBS}")
  set(cflags "${arg_CFLAGS}")
  set(find_dependencies "")
  foreach(dependency ${arg_DEPENDENCIES})
    string(APPEND find_dependencies "find_dependency(${dependency})\n")
  endforeach()
  kro_relative_dir(pc_to_prefix "${KRO_PKGCONFIG_INSTALL_DIR}" .)
  set(out ${PROJECT_BINARY_DIR}/install/${name})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kro-package.pc.in ${out}/${name}.pc @ONLY)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kro-package-config.cmake.in
    ${out}/${name}Config.cmake
    INSTALL_DESTINATION ${KRO_CMAKE_INSTALL_DIR}/${name}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR KRO_PLUGIN_INSTALL_DIR)
  write_basic_package_version_file(${out}/${name}ConfigVersion.cmake COMPATIBILITY SameMinorVersion)
  install(FILES ${out}/${name}.pc DESTINATION ${KRO_PKGCONFIG_INSTALL_DIR} COMPONENT dev)
  install(FILES ${out}/${name}Config.cmake ${out}/${name}ConfigVersion.cmake
    DESTINATION ${KRO_CMAKE_INSTALL_DIR}/${name} COMPONENT dev)
  install(EXPORT ${export} NAMESPACE ${name}:: FILE ${name}Targets.cmake
    DESTINATION ${KRO_CMAKE_INSTALL_DIR}/${name} COMPONENT dev)
endfunction()
