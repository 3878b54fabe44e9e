# The pacing benchmark's smoke test: a few frames with --json on stdout and
# --json-out to a file, then bench/plot_pacing.py on the printed list.
# cmake -DBENCH=... -DPYTHON=... -DPLOT_SCRIPT=... -DOUT_DIR=... -P pacing_smoke.cmake

set(printed ${OUT_DIR}/pacing_smoke.json)
set(written ${OUT_DIR}/pacing_smoke_out.json)
set(png ${OUT_DIR}/pacing_smoke.png)
file(REMOVE ${printed} ${written} ${png})

execute_process(COMMAND ${BENCH} --frames 4 --rounds 2 --render-ms 1 --json --json-out ${written}
                OUTPUT_FILE ${printed} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "kadenzo_pacing_bench: ${result}")
endif()

file(READ ${printed} json)
file(READ ${written} json_written)
if(NOT json STREQUAL json_written)
  message(FATAL_ERROR "--json-out wrote other JSON than --json printed")
endif()
# Every method at every default rate, each with its four frame times.
string(JSON series LENGTH "${json}")
if(NOT series EQUAL 18)
  message(FATAL_ERROR "${series} series in the JSON, not 18 (6 methods at 3 rates)")
endif()
math(EXPR last "${series} - 1")
foreach(i RANGE ${last})
  string(JSON frames LENGTH "${json}" ${i} frame_ns)
  string(JSON counted GET "${json}" ${i} frames)
  if(NOT frames EQUAL 4 OR NOT counted EQUAL 4)
    message(FATAL_ERROR "series ${i}: ${frames} frame times, frames ${counted}, not 4")
  endif()
endforeach()

execute_process(COMMAND ${PYTHON} ${PLOT_SCRIPT} ${printed} ${png} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "plot_pacing.py: ${result}")
endif()
file(SIZE ${png} size)
if(size EQUAL 0)
  message(FATAL_ERROR "plot_pacing.py wrote an empty ${png}")
endif()
