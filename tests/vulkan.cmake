# Vulkan device, resources and ray tracing, on lavapipe with the validation layer.
# The sample's shaders: the examples build them; without the examples, built here.
if(TARGET HelloVulkanShaders AND EXISTS ${PROJECT_SOURCE_DIR}/examples/shaders/raygen.rgen)
  set(vulkan_shader_dir ${VELMORA_SHADER_DIR})
  set(vulkan_shader_target HelloVulkanShaders)
else()
  find_program(GLSLANG NAMES glslang glslangValidator REQUIRED)
  set(vulkan_shader_dir ${CMAKE_CURRENT_BINARY_DIR}/shaders)
  set(outputs)
  foreach(pair IN ITEMS "raygen.rgen;raygen.spv" "miss.rmiss;miss.spv" "closesthit.rchit;closesthit.spv")
    list(GET pair 0 source)
    list(GET pair 1 output)
    add_custom_command(OUTPUT ${vulkan_shader_dir}/${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${vulkan_shader_dir}
      COMMAND ${GLSLANG} -V --target-env vulkan1.4 -o ${vulkan_shader_dir}/${output}
        ${PROJECT_SOURCE_DIR}/examples/shaders/${source}
      DEPENDS ${PROJECT_SOURCE_DIR}/examples/shaders/${source} VERBATIM)
    list(APPEND outputs ${vulkan_shader_dir}/${output})
  endforeach()
  add_custom_target(VulkanTestShaders DEPENDS ${outputs})
  set(vulkan_shader_target VulkanTestShaders)
endif()

velmora_test(VulkanDeviceTest SOURCES vulkan_device_test.cpp support/vulkan_lsan.cpp LIBS Velmora::Graphics
  LABELS vulkan TIMEOUT 120)
velmora_test(VulkanResourcesTest SOURCES vulkan_resources_test.cpp support/transition_spy.cpp
  support/vulkan_objects.cpp support/vulkan_lsan.cpp LIBS Velmora::Graphics
  LABELS vulkan TIMEOUT 120)
# A cold Mesa shader cache makes the first acceleration-structure build take seconds.
velmora_test(VulkanRayTracingTest SOURCES vulkan_raytracing_test.cpp support/vulkan_objects.cpp
  support/vulkan_lsan.cpp
  LIBS Velmora::Graphics
  LABELS vulkan TIMEOUT 240)
target_compile_definitions(VulkanRayTracingTest PRIVATE
  VELMORA_SHADER_DIR="${vulkan_shader_dir}")
add_dependencies(VulkanRayTracingTest ${vulkan_shader_target})
