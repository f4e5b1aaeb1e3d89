# The sample's scene (examples/TriangleScene.cpp) on the scripted compositor, presenting through
# lavapipe with the validation layer.
if(TARGET HelloVulkanShaders)
  velmora_test(SceneTest
    SOURCES scene_test.cpp ${PROJECT_SOURCE_DIR}/examples/TriangleScene.cpp
      support/vulkan_objects.cpp
    LIBS Velmora::Graphics VelmoraTestCompositor LABELS vulkan wayland TIMEOUT 180)
  target_include_directories(SceneTest PRIVATE ${PROJECT_SOURCE_DIR}/examples)
  add_dependencies(SceneTest HelloVulkanShaders)
endif()
