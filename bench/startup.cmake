# Start-up phases, time to the first presented frame, peak memory and frame costs of the
# sample under headless sway on lavapipe: a timed program printing tables (run it by hand,
# build/<dir>/bench/StartupBench [--runs N] [--frames N] [--validation]).
if(TARGET HelloVulkanShaders)
  find_file(VELMORA_LAVAPIPE_ICD lvp_icd.json PATHS /usr/share/vulkan/icd.d
    /usr/local/share/vulkan/icd.d /etc/vulkan/icd.d NO_DEFAULT_PATH)
  velmora_benchmark(StartupBench
    SOURCES startup_bench.cpp startup_calls.cpp startup_process.cpp startup_report.cpp
    LIBS TriangleScene Velmora::Graphics)
  target_include_directories(StartupBench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(StartupBench PRIVATE VELMORA_SHADER_DIR="${VELMORA_SHADER_DIR}")
  if(VELMORA_LAVAPIPE_ICD)
    target_compile_definitions(StartupBench PRIVATE VELMORA_LAVAPIPE_ICD="${VELMORA_LAVAPIPE_ICD}")
  endif()
  add_dependencies(StartupBench HelloVulkanShaders)
  if(TARGET HelloVulkan)
    target_compile_definitions(StartupBench PRIVATE
      VELMORA_HELLOVULKAN="$<TARGET_FILE:HelloVulkan>")
    add_dependencies(StartupBench HelloVulkan)
  endif()
endif()
