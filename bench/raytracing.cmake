# Bottom-level build and trace time against the triangle count, and top-level rebuild and
# update time per frame against the instance count, and SceneViewer's frame time with and
# without textures, on lavapipe: Google Benchmark, run by hand
# (build/<dir>/bench/RaytracingBench [--validation]).
if(TARGET HelloVulkanShaders AND TARGET SceneViewerDevice)
  find_file(VELMORA_LAVAPIPE_ICD lvp_icd.json PATHS /usr/share/vulkan/icd.d
    /usr/local/share/vulkan/icd.d /etc/vulkan/icd.d NO_DEFAULT_PATH)
  velmora_benchmark(RaytracingBench SOURCES raytracing_bench.cpp
    LIBS SceneViewerDevice Velmora::Graphics)
  target_include_directories(RaytracingBench PRIVATE ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/examples/SceneViewer)
  target_compile_definitions(RaytracingBench PRIVATE VELMORA_SHADER_DIR="${VELMORA_SHADER_DIR}")
  if(VELMORA_LAVAPIPE_ICD)
    target_compile_definitions(RaytracingBench PRIVATE
      VELMORA_LAVAPIPE_ICD="${VELMORA_LAVAPIPE_ICD}")
  endif()
  add_dependencies(RaytracingBench HelloVulkanShaders SceneViewerShaders)
endif()
