# The build for programs that ship (VELMORA_VALIDATION=OFF, as the release preset sets it):
# its HelloVulkan asks Vulkan for no layer. It builds the libraries anew, so only the default
# preset runs it; the default preset's own build tree builds them in the release preset's
# tree, where scripts/run builds SceneViewer, so that they are built once for both.
if(NOT CMAKE_CXX_FLAGS MATCHES "sanitize" AND TARGET HelloVulkan)
  cmake_path(COMPARE "${PROJECT_BINARY_DIR}" EQUAL "${PROJECT_SOURCE_DIR}/build/default"
    velmora_release_preset_tree)
  add_test(NAME Release.HelloVulkanRequestsNoLayer
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/release -DCXX=${CMAKE_CXX_COMPILER}
      -DCC=${CMAKE_C_COMPILER} -DVALIDATING_DIR=$<TARGET_FILE_DIR:HelloVulkan>
      -DDRIVER_FILES=${VELMORA_TEST_DRIVER_FILES} -DPRESET_TREE=${velmora_release_preset_tree}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/release/run.cmake)
  set_tests_properties(Release.HelloVulkanRequestsNoLayer
    PROPERTIES TIMEOUT 600 LABELS release RUN_SERIAL TRUE)
endif()
