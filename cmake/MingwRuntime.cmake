# Puts the mingw-w64 runtime DLLs (libstdc++, libgcc, winpthread) beside the
# programs. The module, the hooks library and the test programs then share one
# C++ runtime, as an MSVC build shares one CRT: std::string, std::function and
# exceptions cross the hooks library's interface, which is only sound when both
# sides use the same runtime. Wine, like Windows, looks for DLLs beside the .exe.
foreach(_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
                  OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
    message(FATAL_ERROR "mingw-w64 runtime ${_dll} not found (got '${_path}')")
  endif()
  file(COPY ${_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()
