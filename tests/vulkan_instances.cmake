# Many instances moving every frame, traced offscreen on lavapipe with the validation layer.
# It replaces the global allocation functions, which affects the whole executable: kept on its
# own.
velmora_test(InstancesTest
  SOURCES instances_test.cpp support/CountingNew.cpp support/FrameAllocations.cpp
  LIBS Velmora::Graphics VelmoraTest_vulkan_objects LABELS vulkan TIMEOUT 240)
target_compile_definitions(InstancesTest PRIVATE VELMORA_SHADER_DIR="${vulkan_shader_dir}")
add_dependencies(InstancesTest ${vulkan_shader_target})

# Camera and frame data for the shaders, traced through the camera shaders of tests/shaders, also
# over a model of Assimp's test models; its heaps have a layout of their own, so it runs apart.
set(camera_shader_dir ${CMAKE_CURRENT_BINARY_DIR}/camera_shaders)
velmora_shaders(TARGET CameraTestShaders OUTPUT_DIR ${camera_shader_dir}
  SOURCES shaders/camera.rgen shaders/background.rmiss shaders/shaded.rchit shaders/lit.rchit)
velmora_test(FrameDataTest SOURCES frame_data_test.cpp
  LIBS Velmora::Graphics LABELS vulkan TIMEOUT 120)
target_compile_definitions(FrameDataTest PRIVATE VELMORA_SHADER_DIR="${camera_shader_dir}"
  VELMORA_ASSIMP_MODELS="${VELMORA_ASSIMP_MODELS}")
add_dependencies(FrameDataTest CameraTestShaders)

# The README's scene example (written out by tests/readme.cmake), run on a window of the scripted
# compositor through the same shaders.
velmora_test(ReadmeSceneTest SOURCES readme_scene_test.cpp
  LIBS Velmora::Graphics VelmoraTestCompositor LABELS vulkan wayland TIMEOUT 120)
target_include_directories(ReadmeSceneTest PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
target_compile_definitions(ReadmeSceneTest PRIVATE VELMORA_SHADER_DIR="${camera_shader_dir}"
  VELMORA_ASSIMP_MODELS="${VELMORA_ASSIMP_MODELS}")
add_dependencies(ReadmeSceneTest CameraTestShaders)
