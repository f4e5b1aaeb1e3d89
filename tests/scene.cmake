# The sample's scene (examples/TriangleScene.cpp) on the scripted compositor, presenting through
# lavapipe with the validation layer.
if(TARGET HelloVulkanShaders)
  velmora_test(SceneTest
    SOURCES scene_test.cpp
    LIBS TriangleScene VelmoraTest_vulkan_objects Velmora::Graphics VelmoraTestCompositor
    LABELS vulkan wayland TIMEOUT 180)
  add_dependencies(SceneTest HelloVulkanShaders)
endif()
