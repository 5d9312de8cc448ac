# The packages' version and changelog, from the commit checked out: the
# project's version, then "+git", the commit count (so that later commits give
# higher versions) and the commit. Used by cpack (KroCPackConfig.cmake.in)
# and, as a script, by the build, which writes the changelog the packages and
# `cmake --install` carry:
#   cmake -DSOURCE_DIR=... -DBASE_VERSION=... -DPACKAGE=... -DCONTACT=... -DOUT=DIR -P KroVersion.cmake

# kro_version_from_git(SOURCE_DIR BASE VERSION_VAR ORIGIN_VAR TIME_VAR)
function(kro_version_from_git source_dir base version_var origin_var time_var)
  execute_process(COMMAND git -C "${source_dir}" log -1 --format=%h.%ct --abbrev=12
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  execute_process(COMMAND git -C "${source_dir}" rev-list --count HEAD
    OUTPUT_VARIABLE commits OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND head MATCHES "^([0-9a-f]+)\\.([0-9]+)$" AND commits)
    set(${version_var} "${base}+git${commits}.${CMAKE_MATCH_1}" PARENT_SCOPE)
    set(${origin_var} "commit ${CMAKE_MATCH_1}" PARENT_SCOPE)
    set(${time_var} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  else()
    set(${version_var} "${base}" PARENT_SCOPE)
    set(${origin_var} "a source tree outside git" PARENT_SCOPE)
    string(TIMESTAMP now "%s" UTC)
    set(${time_var} "${now}" PARENT_SCOPE)
  endif()
endfunction()

# kro_write_changelog(DIR PACKAGE VERSION ORIGIN TIME CONTACT): DIR/changelog.gz,
# a Debian changelog of one entry dated at the commit; rewritten only when it
# changes, so that an unchanged commit installs nothing new.
function(kro_write_changelog dir package version origin time contact)
  execute_process(COMMAND date -u -R -d "@${time}" OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(text "${package} (${version}) unstable; urgency=medium\n\n  * In-house build of ${origin}.\n\n -- ${contact}  ${date}\n")
  file(MAKE_DIRECTORY "${dir}")
  if(EXISTS "${dir}/changelog.gz" AND EXISTS "${dir}/changelog.text")
    file(READ "${dir}/changelog.text" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${dir}/changelog" "${text}")
  file(REMOVE "${dir}/changelog.gz")
  execute_process(COMMAND gzip -9n "${dir}/changelog" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip of ${dir}/changelog failed")
  endif()
  file(WRITE "${dir}/changelog.text" "${text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kro_version_from_git("${SOURCE_DIR}" "${BASE_VERSION}" version origin time)
  kro_write_changelog("${OUT}" "${PACKAGE}" "${version}" "${origin}" "${time}" "${CONTACT}")
endif()
