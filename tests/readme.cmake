# The README's live-window example is compiled as it stands there (with the sample's scene),
# so that the documentation keeps matching the framework.
set(readme ${PROJECT_SOURCE_DIR}/README.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme})
file(READ ${readme} readme_text)
set(example_marker "<!-- example: live window (compiled by tests/readme.cmake) -->\n```cpp\n")
string(FIND "${readme_text}" "${example_marker}" example_begin)
if(example_begin EQUAL -1)
  message(FATAL_ERROR "README.md: the live-window example is missing")
endif()
string(LENGTH "${example_marker}" example_marker_length)
math(EXPR example_begin "${example_begin} + ${example_marker_length}")
string(SUBSTRING "${readme_text}" ${example_begin} -1 example_rest)
string(FIND "${example_rest}" "```" example_end)
string(SUBSTRING "${example_rest}" 0 ${example_end} example_code)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/readme_live_window.cpp
  CONTENT "${example_code}" @ONLY)
if(TARGET HelloVulkanShaders)
  add_executable(ReadmeLiveWindow ${CMAKE_CURRENT_BINARY_DIR}/readme_live_window.cpp
    ${PROJECT_SOURCE_DIR}/examples/TriangleScene.cpp)
  target_include_directories(ReadmeLiveWindow PRIVATE ${PROJECT_SOURCE_DIR}/examples)
  target_link_libraries(ReadmeLiveWindow PRIVATE Velmora::Graphics)
  velmora_warnings(ReadmeLiveWindow)
endif()
