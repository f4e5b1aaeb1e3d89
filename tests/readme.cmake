# The README's examples are compiled as they stand there, so that the documentation keeps
# matching the framework.
set(readme ${PROJECT_SOURCE_DIR}/README.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme})
file(READ ${readme} readme_text)

# velmora_readme_example(NAME name OUTPUT file)
# Writes the C++ block that follows "<!-- example: NAME (compiled by tests/readme.cmake) -->"
# in the README to OUTPUT.
function(velmora_readme_example)
  cmake_parse_arguments(ARG "" "NAME;OUTPUT" "" ${ARGN})
  set(marker "<!-- example: ${ARG_NAME} (compiled by tests/readme.cmake) -->\n```cpp\n")
  string(FIND "${readme_text}" "${marker}" begin)
  if(begin EQUAL -1)
    message(FATAL_ERROR "README.md: the ${ARG_NAME} example is missing")
  endif()
  string(LENGTH "${marker}" marker_length)
  math(EXPR begin "${begin} + ${marker_length}")
  string(SUBSTRING "${readme_text}" ${begin} -1 rest)
  string(FIND "${rest}" "```" end)
  string(SUBSTRING "${rest}" 0 ${end} code)
  file(CONFIGURE OUTPUT ${ARG_OUTPUT} CONTENT "${code}" @ONLY)
endfunction()

# The live window, with the sample's scene.
velmora_readme_example(NAME "live window" OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/readme_live_window.cpp)
if(TARGET HelloVulkanShaders)
  add_executable(ReadmeLiveWindow ${CMAKE_CURRENT_BINARY_DIR}/readme_live_window.cpp)
  target_link_libraries(ReadmeLiveWindow PRIVATE TriangleScene Velmora::Graphics)
  velmora_warnings(ReadmeLiveWindow)
endif()

# The scenes: parts of a program, compiled on their own (and run by ReadmeSceneTest).
velmora_readme_example(NAME scene OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/readme_scene.cpp)
velmora_readme_example(NAME "lit scene" OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/readme_lit_scene.cpp)
add_library(ReadmeScene OBJECT ${CMAKE_CURRENT_BINARY_DIR}/readme_scene.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/readme_lit_scene.cpp)
target_link_libraries(ReadmeScene PRIVATE Velmora::Graphics)
velmora_warnings(ReadmeScene)
