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
  RESULT_VARIABLE result)
file(REMOVE_RECURSE "${work}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${name} failed (${result}); the failing input is in ${ARTIFACTS}")
endif()
