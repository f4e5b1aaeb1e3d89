# Frames allocate nothing after the first: the sample's scene (examples/TriangleScene.cpp) on
# the scripted compositor, presenting through lavapipe with the validation layer. It replaces
# the global allocation functions, which affects the whole executable: kept on its own.
if(TARGET HelloVulkanShaders)
  velmora_test(RenderAllocationTest
    SOURCES render_alloc_test.cpp ${PROJECT_SOURCE_DIR}/examples/TriangleScene.cpp
      support/vulkan_lsan.cpp support/CountingNew.cpp support/FrameAllocations.cpp
    LIBS Velmora::Graphics VelmoraTestCompositor LABELS vulkan wayland TIMEOUT 180)
  target_include_directories(RenderAllocationTest PRIVATE ${PROJECT_SOURCE_DIR}/examples)
  add_dependencies(RenderAllocationTest HelloVulkanShaders)
endif()
