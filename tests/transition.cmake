# Image layout transitions: tables and barriers without a device, then on lavapipe with the
# validation layer.
velmora_test(TransitionTest SOURCES transition_test.cpp
  LIBS Velmora::Graphics VelmoraTest_transition_spy LABELS vulkan TIMEOUT 120)

# The same tables and barriers compiled as a release build compiles them (NDEBUG, assertions
# out), which neither preset does: a layout outside the tables must fail there the same way.
add_library(VelmoraTransitionRelease STATIC)
target_compile_features(VelmoraTransitionRelease PUBLIC cxx_std_20)
target_sources(VelmoraTransitionRelease
  PUBLIC FILE_SET CXX_MODULES BASE_DIRS ${PROJECT_SOURCE_DIR}
    FILES ${PROJECT_SOURCE_DIR}/interfaces/Velmora.Graphics-VulkanTransition.cppm
      ${PROJECT_SOURCE_DIR}/implementations/Velmora.Graphics-VulkanTransition.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/support/release/Velmora.Graphics.cppm)
target_compile_definitions(VelmoraTransitionRelease PUBLIC NDEBUG)
target_link_libraries(VelmoraTransitionRelease PUBLIC Vulkan::Headers)
velmora_warnings(VelmoraTransitionRelease)
velmora_test(TransitionReleaseTest SOURCES transition_release_test.cpp
  LIBS VelmoraTransitionRelease)
