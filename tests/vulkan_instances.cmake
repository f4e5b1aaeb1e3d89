# Many instances moving every frame, traced offscreen on lavapipe with the validation layer.
# It replaces the global allocation functions, which affects the whole executable: kept on its
# own.
velmora_test(InstancesTest
  SOURCES instances_test.cpp support/vulkan_objects.cpp support/vulkan_lsan.cpp
    support/CountingNew.cpp support/FrameAllocations.cpp
  LIBS Velmora::Graphics LABELS vulkan TIMEOUT 240)
target_compile_definitions(InstancesTest PRIVATE VELMORA_SHADER_DIR="${vulkan_shader_dir}")
add_dependencies(InstancesTest ${vulkan_shader_target})
