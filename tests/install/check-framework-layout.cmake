# The compile-time layout check of the framework declarations
# (plugin/framework_layout.cpp), compiled with this build's compiler against
# host/ and against copies of host/ changed the way another SDK might differ:
# host/ must pass, every changed copy must stop the compile with the message
# naming what moved. With -DPROJECT_BUILD=ON the same is shown through the
# build option: the plugin configured with KRO_FRAMEWORK_INCLUDE_DIR at a
# faithful copy builds, at a reordered one it does not.
#   cmake -DCXX=... -DSOURCE_DIR=... -DWORK=... [-DPROJECT_BUILD=ON] -P check-framework-layout.cmake
cmake_policy(VERSION 3.25)
foreach(var CXX SOURCE_DIR WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
set(failures 0)
macro(fail text)
  message(SEND_ERROR "FAIL: ${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

# make_sdk(NAME FILE FROM TO): a copy of host/ in WORK/NAME with text FROM in
# FILE replaced by TO (none when FILE is empty).
function(make_sdk name file from to)
  file(COPY "${SOURCE_DIR}/host/" DESTINATION "${WORK}/${name}")
  if(file)
    file(READ "${WORK}/${name}/${file}" text)
    string(FIND "${text}" "${from}" at)
    if(at LESS 0)
      message(FATAL_ERROR "host/${file} no longer has the text this case changes:\n${from}")
    endif()
    string(REPLACE "${from}" "${to}" text "${text}")
    file(WRITE "${WORK}/${name}/${file}" "${text}")
  endif()
endfunction()

function(compile_layout sdk out_result out_text)
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -Wall -Wextra -Werror
                          -I${sdk} -I${SOURCE_DIR}/plugin ${SOURCE_DIR}/plugin/framework_layout.cpp
    RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

# layout_case(NAME FILE FROM TO EXPECTED): host/ with FROM replaced by TO in
# FILE must give the compile error EXPECTED ("" = the compile passes).
function(layout_case name file from to expected)
  make_sdk(${name} "${file}" "${from}" "${to}")
  compile_layout("${WORK}/${name}" result text)
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      fail("${name}: the layout check rejects declarations it should take:\n${text}")
    else()
      message(STATUS "${name}: passes")
    endif()
  elseif(result EQUAL 0)
    fail("${name}: the layout check let a different layout through")
  elseif(NOT text MATCHES "static assertion failed: ([^\n]*)")
    fail("${name}: the compile failed, but not at the layout check:\n${text}")
  else()
    string(FIND "${text}" "${expected}" at)
    if(at LESS 0)
      fail("${name}: the check did not name what moved; expected '${expected}', got:\n${text}")
    else()
      message(STATUS "${name}: stopped with \"${CMAKE_MATCH_1}\"")
    endif()
  endif()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

layout_case(host_as_is "" "" "" "")
layout_case(memory_size_first kro.h
  "    void* addr;\n    uint32_t size;\n" "    uint32_t size;\n    void* addr;\n"
  "framework headers: KroMemory.addr is not at the offset host/ puts it on")
layout_case(buffer_sync_before_owner kro.h
  "    KroBaseSrc* owner;\n    KroBufferSyncFunc sync;\n" "    KroBufferSyncFunc sync;\n    KroBaseSrc* owner;\n"
  "framework headers: KroBuffer.owner is not at the offset host/ puts it on")
layout_case(base_one_private_word_less kro.h
  "#define KRO_BASESRC_PRIVATE_WORDS 42" "#define KRO_BASESRC_PRIVATE_WORDS 41"
  "framework headers: sizeof(KroBaseSrc) differs from host/'s layout on")
layout_case(media_fd_moved isp.h
  "#define MEDIA_ENTITY_FD_OFFSET 304" "#define MEDIA_ENTITY_FD_OFFSET 300"
  "framework headers: media_entity.fd is not at the offset host/ puts it on")

# Through the build option, on the plugin target itself.
if(PROJECT_BUILD)
  make_sdk(sdk_faithful "" "" "")
  make_sdk(sdk_reordered kro.h "    void* addr;\n    uint32_t size;\n" "    uint32_t size;\n    void* addr;\n")
  foreach(sdk sdk_faithful sdk_reordered)
    set(tree "${WORK}/build-${sdk}")
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -G Ninja
                            -DKRO_BUILD_TESTS=OFF -DKRO_WERROR=ON "-DKRO_FRAMEWORK_INCLUDE_DIR=${WORK}/${sdk}"
      RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE text)
    if(NOT result EQUAL 0)
      fail("configuring with KRO_FRAMEWORK_INCLUDE_DIR=${WORK}/${sdk} failed:\n${text}")
      continue()
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree} --target krov5x6vcapsrc -j 4
      RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE text)
    if(sdk STREQUAL sdk_faithful AND NOT result EQUAL 0)
      fail("the plugin does not build against a faithful copy of the declarations:\n${text}")
    elseif(sdk STREQUAL sdk_reordered AND (result EQUAL 0 OR NOT text MATCHES "KroMemory.addr is not at the offset"))
      fail("the plugin built against a reordered KroMemory did not stop at the layout check:\n${text}")
    else()
      message(STATUS "plugin built with KRO_FRAMEWORK_INCLUDE_DIR=${sdk}: result ${result}, as expected")
    endif()
  endforeach()
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layout check cases failed")
endif()
