# Sanitizer builds, chosen with KADENZO_SANITIZER (clang, or gcc for the first two):
#   address  AddressSanitizer with LeakSanitizer, plus UndefinedBehaviorSanitizer
#   thread   ThreadSanitizer
#   fuzzer   libFuzzer coverage with address and undefined (clang only); the fuzz
#            target adds the libFuzzer driver itself
# Undefined behaviour stops the program at the first report, as the other two do,
# so a test that triggers any report fails.
#
# /usr/bin/python3 carries no sanitizer runtime, so the Python tests need help:
#   KADENZO_PYTHON_TEST_ENV  extra environment for them (empty in a normal build)
#   KADENZO_TEST_PYTHON      the interpreter to run them with, when not
#                            PYTHON_EXECUTABLE (empty in a normal build)
set(KADENZO_SANITIZER "" CACHE STRING "Sanitizer build: address, thread, fuzzer or empty")
set_property(CACHE KADENZO_SANITIZER PROPERTY STRINGS "" address thread fuzzer)

set(KADENZO_PYTHON_TEST_ENV "")
set(KADENZO_TEST_PYTHON "")

if(KADENZO_SANITIZER STREQUAL "")
  return()
elseif(KADENZO_SANITIZER STREQUAL "address")
  set(_kadenzo_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(KADENZO_SANITIZER STREQUAL "thread")
  set(_kadenzo_sanitize -fsanitize=thread)
elseif(KADENZO_SANITIZER STREQUAL "fuzzer")
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KADENZO_SANITIZER=fuzzer needs clang (libFuzzer)")
  endif()
  set(_kadenzo_sanitize -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
else()
  message(FATAL_ERROR "KADENZO_SANITIZER: unknown value '${KADENZO_SANITIZER}'")
endif()
add_compile_options(${_kadenzo_sanitize} -fno-omit-frame-pointer -g)
add_link_options(${_kadenzo_sanitize})

if(KADENZO_SANITIZER STREQUAL "thread")
  # Preloaded into /usr/bin/python3, the ThreadSanitizer runtime crashes at
  # start-up; the tests run under an interpreter launcher linked with it instead
  # (tests/hardening/python_launcher.cpp).
  set(KADENZO_TEST_PYTHON "$<TARGET_FILE:kadenzo_test_python>")
  # numpy, which the demo's plot loads through matplotlib, computes on OpenBLAS's
  # own threads where Debian installs OpenBLAS as the BLAS. That library is not
  # built for ThreadSanitizer, which then reports its threads' hand-offs as races
  # (a buffer freed at exit while a worker last copied it). One BLAS thread makes
  # no workers; none of the tested code runs on them.
  set(KADENZO_PYTHON_TEST_ENV "OPENBLAS_NUM_THREADS=1")
elseif(KADENZO_SANITIZER STREQUAL "address")
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Holds the UndefinedBehaviorSanitizer runtime as well.
    set(_kadenzo_runtimes libclang_rt.asan-x86_64.so)
  else()
    set(_kadenzo_runtimes libasan.so libubsan.so)
  endif()
  set(_kadenzo_preload "")
  foreach(_runtime ${_kadenzo_runtimes})
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_runtime}
                    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
      message(FATAL_ERROR "sanitizer runtime ${_runtime} not found (got '${_path}')")
    endif()
    list(APPEND _kadenzo_preload ${_path})
  endforeach()
  string(REPLACE ";" ":" _kadenzo_preload "${_kadenzo_preload}")
  # PYTHONMALLOC=malloc puts every Python object on the sanitizer's heap: out-of-
  # bounds and freed-memory access to them is caught, and the leak check sees what
  # live Python objects point to. The interpreter keeps memory until exit that it
  # never frees; allocation stacks two frames deep let the suppressions drop only
  # what CPython itself allocated (see the file).
  set(KADENZO_PYTHON_TEST_ENV
      "LD_PRELOAD=${_kadenzo_preload}"
      "PYTHONMALLOC=malloc"
      "LSAN_OPTIONS=malloc_context_size=2:suppressions=${PROJECT_SOURCE_DIR}/tests/hardening/python.supp")
endif()
