# Runs one libFuzzer target for a bounded time over a scratch copy of its seed corpus, so that
# the corpus in the source tree is only read. Inputs that crash or fail are written to
# ARTIFACTS, from where `FUZZER <file>` replays them.
#
#   cmake -DFUZZER=exe -DCORPUS=dir -DARTIFACTS=dir -DSECONDS=20 -DRUNS=n -DMAX_LEN=4096
#         -P RunFuzzer.cmake
foreach(var FUZZER CORPUS ARTIFACTS SECONDS RUNS MAX_LEN)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "RunFuzzer.cmake needs -D${var}=...")
  endif()
endforeach()

if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(tmp "$ENV{TMPDIR}")
else()
  set(tmp "/tmp")
endif()
get_filename_component(name "${FUZZER}" NAME)
string(RANDOM LENGTH 12 suffix)
set(work "${tmp}/velmora-${name}-${suffix}")
file(MAKE_DIRECTORY "${work}/corpus" "${ARTIFACTS}")
file(GLOB seeds "${CORPUS}/*")
if(seeds)
  file(COPY ${seeds} DESTINATION "${work}/corpus")
endif()

execute_process(
  COMMAND "${FUZZER}" -max_total_time=${SECONDS} -runs=${RUNS} -max_len=${MAX_LEN}
    -timeout=30 -rss_limit_mb=4096 -print_funcs=0 -print_final_stats=1 "-artifact_prefix=${ARTIFACTS}/"
    "${work}/corpus"
  WORKING_DIRECTORY "${work}"
  OUTPUT_FILE "${work}/output.txt"
  ERROR_FILE "${work}/output.txt"
  RESULT_VARIABLE result)
# The progress lines would bury the report of a failure in a shortened log: only its end is
# shown, where libFuzzer and the sanitizers put what went wrong.
file(READ "${work}/output.txt" output)
string(LENGTH "${output}" length)
if(result EQUAL 0)
  set(shown 1500)
else()
  set(shown 8000)
endif()
if(length GREATER shown)
  math(EXPR first "${length} - ${shown}")
  string(SUBSTRING "${output}" ${first} -1 output)
  string(FIND "${output}" "\n" lineEnd)
  math(EXPR lineEnd "${lineEnd} + 1")
  string(SUBSTRING "${output}" ${lineEnd} -1 output)
endif()
message("${output}")
file(REMOVE_RECURSE "${work}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${name} failed (${result}); the failing input is in ${ARTIFACTS}")
endif()
