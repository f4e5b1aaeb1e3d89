# Frames allocate nothing after the first: the sample's scene (examples/TriangleScene.cpp) on
# the scripted compositor, presenting through lavapipe with the validation layer. It replaces
# the global allocation functions, which affects the whole executable: kept on its own.
velmora_scene_test(RenderAllocationTest
  SOURCES render_alloc_test.cpp support/CountingNew.cpp support/FrameAllocations.cpp
  LABELS vulkan wayland TIMEOUT 180)
