# Vulkan device, resources and ray tracing, on lavapipe with the validation layer.
# The sample's shaders: the examples build them; without the examples, built here.
if(TARGET HelloVulkanShaders)
  set(vulkan_shader_dir ${VELMORA_SHADER_DIR})
  set(vulkan_shader_target HelloVulkanShaders)
else()
  set(vulkan_shader_dir ${CMAKE_CURRENT_BINARY_DIR}/shaders)
  set(vulkan_shader_target VulkanTestShaders)
  velmora_shaders(TARGET VulkanTestShaders OUTPUT_DIR ${vulkan_shader_dir}
    SOURCES ${PROJECT_SOURCE_DIR}/examples/shaders/raygen.rgen
      ${PROJECT_SOURCE_DIR}/examples/shaders/miss.rmiss
      ${PROJECT_SOURCE_DIR}/examples/shaders/closesthit.rchit)
endif()

velmora_test(VulkanDeviceTest SOURCES vulkan_device_test.cpp LIBS Velmora::Graphics
  LABELS vulkan TIMEOUT 120)
velmora_test(VulkanResourcesTest SOURCES vulkan_resources_test.cpp
  LIBS Velmora::Graphics VelmoraTest_transition_spy VelmoraTest_vulkan_objects
  LABELS vulkan TIMEOUT 120)
# A cold Mesa shader cache makes the first acceleration-structure build take seconds.
velmora_test(VulkanRayTracingTest SOURCES vulkan_raytracing_test.cpp
  LIBS Velmora::Graphics VelmoraTest_vulkan_objects
  LABELS vulkan TIMEOUT 240)
target_compile_definitions(VulkanRayTracingTest PRIVATE
  VELMORA_SHADER_DIR="${vulkan_shader_dir}")
add_dependencies(VulkanRayTracingTest ${vulkan_shader_target})
