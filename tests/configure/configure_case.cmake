# One configure-time case of the top-level CMakeLists.txt, run by CTest:
#   cmake -DCASE=<case> -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch> -DCLANG_CL=<path>
#         -DLLD_LINK=<path> -P configure_case.cmake
# MSVC cases configure with clang-cl for Windows, which CMake treats as MSVC; only
# the configure step runs, so no Windows SDK is needed.
cmake_minimum_required(VERSION 3.16)

file(REMOVE_RECURSE ${WORK_DIR})
# Hooks roots as the game-build page makes them: the header and the import library.
foreach(_root a b)
  file(WRITE ${WORK_DIR}/root_${_root}/include/ovalix_native_hooks.h "")
  file(WRITE ${WORK_DIR}/root_${_root}/lib/ovalix_native_hooks.lib "")
endforeach()
file(WRITE ${WORK_DIR}/root_without_lib/include/ovalix_native_hooks.h "")

set(_msvc -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER=${CLANG_CL}
          -DCMAKE_LINKER=${LLD_LINK} -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY
          -DKADENZO_BUILD_MODULE=OFF)

# Configures into WORK_DIR/build; sets _result and _output (whitespace folded, as
# CMake wraps its messages).
function(configure)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja
                          ${ARGN}
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  string(REGEX REPLACE "[ \t\r\n]+" " " _output "${_out} ${_err}")
  set(_result ${_result} PARENT_SCOPE)
  set(_output "${_output}" PARENT_SCOPE)
endfunction()

function(expect_failure)
  if(_result EQUAL 0)
    message(FATAL_ERROR "configure succeeded; expected it to stop:\n${_output}")
  endif()
  foreach(_words IN LISTS ARGN)
    string(FIND "${_output}" "${_words}" _at)
    if(_at EQUAL -1)
      message(FATAL_ERROR "configure output lacks '${_words}':\n${_output}")
    endif()
  endforeach()
endfunction()

function(expect_found root)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "configure failed:\n${_output}")
  endif()
  file(STRINGS ${WORK_DIR}/build/CMakeCache.txt _cache REGEX "^KADENZO_HOOKS_(INCLUDE_DIR|IMPLIB):")
  set(_want "KADENZO_HOOKS_IMPLIB:FILEPATH=${root}/lib/ovalix_native_hooks.lib"
            "KADENZO_HOOKS_INCLUDE_DIR:PATH=${root}/include")
  if(NOT _cache STREQUAL _want)
    message(FATAL_ERROR "cached '${_cache}', expected '${_want}'")
  endif()
endfunction()

set(_holds "it must hold include/ovalix_native_hooks.h and the import library "
           "lib/ovalix_native_hooks.lib (docs/building-for-the-game.md")
string(CONCAT _holds ${_holds})

if(CASE STREQUAL "hooks_root_without_msvc")
  configure(-DKADENZO_HOOKS_ROOT=${WORK_DIR}/root_a)
  expect_failure("KADENZO_HOOKS_ROOT is set (${WORK_DIR}/root_a)" "only an MSVC build"
                 "${_holds}")
elseif(CASE STREQUAL "msvc_without_hooks_root")
  configure(${_msvc})
  expect_failure("An MSVC build makes Kadenzo.pyd for the game" "${_holds}")
elseif(CASE STREQUAL "msvc_hooks_root_without_lib")
  configure(${_msvc} -DKADENZO_HOOKS_ROOT=${WORK_DIR}/root_without_lib)
  expect_failure("${WORK_DIR}/root_without_lib has no lib/ovalix_native_hooks.lib."
                 "${_holds}")
elseif(CASE STREQUAL "msvc_hooks_root_changed")
  configure(${_msvc} -DKADENZO_HOOKS_ROOT=${WORK_DIR}/root_a)
  expect_found(${WORK_DIR}/root_a)
  configure(-DKADENZO_HOOKS_ROOT=${WORK_DIR}/root_b)
  expect_found(${WORK_DIR}/root_b)
else()
  message(FATAL_ERROR "unknown CASE '${CASE}'")
endif()
