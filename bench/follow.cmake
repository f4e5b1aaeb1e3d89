# The follow path on the scripted compositor: a burst of N configures (re-creations, presents,
# time until the newest size is committed) and the time from a configure to the first commit of
# its size: a timed program printing a table (run it by hand, build/<dir>/bench/FollowBench
# [--rounds N]).
if(TARGET HelloVulkanShaders AND TARGET VelmoraTestCompositor)
  velmora_benchmark(FollowBench
    SOURCES follow_bench.cpp
    LIBS TriangleScene Velmora::Graphics VelmoraTestCompositor)
  target_include_directories(FollowBench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(FollowBench PRIVATE VELMORA_SHADER_DIR="${VELMORA_SHADER_DIR}")
  add_dependencies(FollowBench HelloVulkanShaders)
endif()
