# The sample's scene (examples/TriangleScene.cpp) on the scripted compositor, presenting through
# lavapipe with the validation layer.
if(TARGET HelloVulkanShaders)
  velmora_test(SceneTest
    SOURCES scene_test.cpp
    LIBS TriangleScene VelmoraTest_vulkan_objects Velmora::Graphics VelmoraTestCompositor
    LABELS vulkan wayland TIMEOUT 600)
  # The limit is for a hung test only: a hundred scene rebuilds, each with its pipeline, take
  # a few seconds on two idle cores and far longer beside the rest of the suite.
  add_dependencies(SceneTest HelloVulkanShaders)
endif()
