# SceneViewer's parts that need no device: command line, generated scene, camera, title.
if(TARGET SceneViewerLogic)
  velmora_test(SceneViewerTest SOURCES scene_viewer_test.cpp LIBS SceneViewerLogic)
endif()

# Watching a model, and notices in the title.
if(TARGET SceneViewerLogic)
  velmora_test(SceneViewerWorkflowTest SOURCES scene_viewer_workflow_test.cpp
    LIBS SceneViewerLogic)
endif()

# SceneViewer's shading traced offscreen on lavapipe with validation.
if(TARGET SceneViewerDevice)
  velmora_test(ViewerShadingTest SOURCES viewer_shading_test.cpp
    LIBS SceneViewerDevice VelmoraTest_vulkan_objects Velmora::Graphics LABELS vulkan TIMEOUT 240)
  target_include_directories(ViewerShadingTest PRIVATE ${PROJECT_SOURCE_DIR}/examples/SceneViewer)
  target_compile_definitions(ViewerShadingTest PRIVATE VELMORA_SHADER_DIR="${VELMORA_SHADER_DIR}"
    VELMORA_ASSIMP_MODELS="${VELMORA_ASSIMP_MODELS}")
  add_dependencies(ViewerShadingTest SceneViewerShaders)
endif()
