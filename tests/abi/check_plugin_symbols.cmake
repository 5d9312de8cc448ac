# Checks the dynamic interface of the built plugin:
#  - it defines exactly its entry points, nothing else;
#  - it imports no C++ runtime symbol and needs no C++ runtime library;
#  - every symbol it imports is the C library's or one that the loading
#    process provides (kro_, QRT_, isp_, media_, video_get_control);
#  - for the 32-bit ARM target: ELF32, ARM, EABI version 5, hard-float
#    (arguments in VFP registers).
#
#   cmake -DPLUGIN=lib.so -DNM=nm -DREADELF=readelf -DEXPECT_ARMHF=ON|OFF \
#         -P check_plugin_symbols.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var PLUGIN NM READELF)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} is not given")
  endif()
endforeach()

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

function(run_tool output)
  execute_process(COMMAND ${ARGN}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}): ${err}")
  endif()
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

# nm lines: "[address] TYPE name[@version]". Gives the lines as a list.
function(nm_lines output)
  run_tool(out ${NM} -D ${ARGN} ${PLUGIN})
  string(REPLACE ";" "\\;" out "${out}")
  string(REGEX REPLACE "\n$" "" out "${out}")
  string(REPLACE "\n" ";" out "${out}")
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

# ---- exported symbols -------------------------------------------------------
set(expected_exports
  plugin_desc
  kro_v5x6vcapsrc_init
  kro_v5x6vcapsrc_finalize
  kro_v5x6vcapsrc_start
  kro_v5x6vcapsrc_stop
  kro_v5x6vcapsrc_setformat
  kro_v5x6vcapsrc_getformat
  kro_v5x6vcapsrc_changestate
  kro_v5x6vcapsrc_get_size
  kro_v5x6vcapsrc_sync
  kro_v5x6vcapsrc_buffer_finalize
  v5x6vcapsrc_video_init
  QRT_TIMEVALtoMS
)

nm_lines(defined --defined-only)
set(exports "")
foreach(line IN LISTS defined)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ @]+)")
    set(type "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    list(APPEND exports ${name})
    if(name IN_LIST expected_exports AND NOT type STREQUAL "T")
      fail("${name} is exported as '${type}', not as a function (T)")
    endif()
  elseif(NOT line STREQUAL "")
    fail("unreadable nm line: ${line}")
  endif()
endforeach()

foreach(name IN LISTS exports)
  if(NOT name IN_LIST expected_exports)
    fail("exports ${name}, which is not an entry point")
  endif()
endforeach()
foreach(name IN LISTS expected_exports)
  if(NOT name IN_LIST exports)
    fail("does not export ${name}")
  endif()
endforeach()

# ---- imported symbols -------------------------------------------------------
# Weak references that the C runtime's start files leave in every object.
set(crt_weak_refs _ITM_deregisterTMCloneTable _ITM_registerTMCloneTable __gmon_start__)
set(host_provided_prefix "^(kro_|QRT_|isp_|media_)")

nm_lines(undefined --undefined-only)
foreach(line IN LISTS undefined)
  if(NOT line MATCHES "^ *([A-Za-z]) ([^ @]+)(@+([^ ]+))?$")
    if(NOT line STREQUAL "")
      fail("unreadable nm line: ${line}")
    endif()
    continue()
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(version "${CMAKE_MATCH_4}")

  # The C++ runtime: mangled names, the C++ ABI and unwinder entries, or
  # anything versioned by libstdc++.
  if(name MATCHES "^_Z" OR name MATCHES "^__gxx_" OR name MATCHES "^_Unwind_"
     OR name MATCHES "^__aeabi_unwind_cpp_" OR version MATCHES "^(GLIBCXX|CXXABI)_"
     OR (name MATCHES "^__cxa_" AND NOT version MATCHES "^GLIBC_"))
    fail("imports the C++ runtime symbol ${name}${CMAKE_MATCH_3}")
  elseif(version MATCHES "^GLIBC_")
    # the C library
  elseif(name MATCHES "${host_provided_prefix}" OR name STREQUAL "video_get_control")
    if(NOT version STREQUAL "")
      fail("imports ${name}@${version}: host symbols carry no version")
    endif()
  elseif(type STREQUAL "w" AND name IN_LIST crt_weak_refs)
    # start-file weak references, resolved to null when absent
  else()
    fail("imports ${name}${CMAKE_MATCH_3}, which neither the C library nor the loading process provides")
  endif()
endforeach()

# ---- needed libraries -------------------------------------------------------
run_tool(dynamic ${READELF} -d ${PLUGIN})
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed_lines "${dynamic}")
set(needed "")
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" library "${line}")
  list(APPEND needed ${library})
endforeach()
if(NOT "libc.so.6" IN_LIST needed)
  fail("does not need libc.so.6 (needs: ${needed})")
endif()
foreach(library IN LISTS needed)
  if(library MATCHES "^libstdc\\+\\+|^libgcc_s")
    fail("needs the C++ runtime library ${library}")
  elseif(library STREQUAL "libc.so.6")
  else()
    fail("needs ${library}: the plugin links nothing but the C library")
  endif()
endforeach()

# ---- ELF class and float ABI of the 32-bit ARM target ------------------------
if(EXPECT_ARMHF)
  run_tool(header ${READELF} -h ${PLUGIN})
  if(NOT header MATCHES "Class: +ELF32\n")
    fail("is not ELF32")
  endif()
  if(NOT header MATCHES "Machine: +ARM\n")
    fail("is not an ARM object")
  endif()
  if(NOT header MATCHES "Flags: +[^\n]*Version5 EABI")
    fail("is not EABI version 5")
  endif()
  if(NOT header MATCHES "Flags: +[^\n]*hard-float ABI")
    fail("ELF flags do not say hard-float ABI")
  endif()

  run_tool(attributes ${READELF} -A ${PLUGIN})
  if(NOT attributes MATCHES "Tag_ABI_VFP_args: VFP registers")
    fail("does not pass floating-point arguments in VFP registers (Tag_ABI_VFP_args)")
  endif()
  if(NOT attributes MATCHES "Tag_FP_arch: VFP")
    fail("has no VFP floating-point unit in its attributes (Tag_FP_arch)")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "${PLUGIN}:\n${failures}")
endif()
list(LENGTH exports export_count)
list(LENGTH undefined import_count)
message(STATUS "${PLUGIN}: ${export_count} entry points, ${import_count} imports, needs ${needed}: as expected")
