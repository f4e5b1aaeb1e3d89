# Frames per second and CPU time per frame of SceneViewer (built-in scene, a light model and the
# largest test model, robot.glb) and of HelloVulkan's scene drawn continuously, each with one and
# with three frames in flight, at 1280 x 720 and 1920 x 1080 on headless sway at 1000 Hz,
# validation off; for HelloVulkan's scene also the interval between frame starts, the trace's
# device time, the time in vkQueuePresentKHR and the allocations per frame: a timed program
# printing a table (run it by hand, build/<dir>/bench/ViewerBench [--seconds N] [--model PATH]).
if(TARGET SceneViewer AND TARGET HelloVulkanShaders)
  velmora_benchmark(ViewerBench
    SOURCES viewer_bench.cpp startup_process.cpp ${PROJECT_SOURCE_DIR}/tests/support/CountingNew.cpp
    LIBS TriangleScene Velmora::Graphics)
  target_include_directories(ViewerBench PRIVATE ${PROJECT_SOURCE_DIR}/examples
    ${PROJECT_SOURCE_DIR}/tests)
  set(viewer_model ${VELMORA_ASSIMP_MODELS}/glTF2/draco/robot.glb)
  # A light model: one small box, where the framework's own frame path dominates.
  set(light_model ${VELMORA_ASSIMP_MODELS}/glTF2/BoxTextured-glTF-Binary/BoxTextured.glb)
  target_compile_definitions(ViewerBench PRIVATE VELMORA_SHADER_DIR="${VELMORA_SHADER_DIR}"
    VELMORA_SCENEVIEWER="$<TARGET_FILE:SceneViewer>" VELMORA_VIEWER_MODEL="${viewer_model}" VELMORA_LIGHT_MODEL="${light_model}")
  if(VELMORA_LAVAPIPE_ICD)
    target_compile_definitions(ViewerBench PRIVATE VELMORA_LAVAPIPE_ICD="${VELMORA_LAVAPIPE_ICD}")
  endif()
  add_dependencies(ViewerBench SceneViewer HelloVulkanShaders)
endif()
