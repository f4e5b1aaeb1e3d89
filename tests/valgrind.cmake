# The sample under valgrind's memcheck on headless sway (label valgrind). Only in builds
# without sanitizers: AddressSanitizer and valgrind do not run together.
find_program(VELMORA_VALGRIND valgrind)
find_program(VELMORA_SWAY sway)
string(FIND "${CMAKE_CXX_FLAGS}" "-fsanitize" velmora_sanitized)
if(VELMORA_VALGRIND AND VELMORA_SWAY AND TARGET HelloVulkan AND velmora_sanitized EQUAL -1)
  velmora_test(ValgrindSampleTest SOURCES valgrind/valgrind_sample_test.cpp
    LABELS valgrind TIMEOUT 420 NO_DISCOVER)
  target_compile_definitions(ValgrindSampleTest PRIVATE
    VELMORA_VALGRIND_SUPPRESSIONS="${CMAKE_CURRENT_SOURCE_DIR}/valgrind/velmora.supp"
    VELMORA_VALGRIND_SHADER_CACHE="${CMAKE_CURRENT_BINARY_DIR}/valgrind-shader-cache")
  add_dependencies(ValgrindSampleTest HelloVulkan)
  # valgrind itself runs one thread at a time; sway and the warm-up share the second core.
  set_tests_properties(ValgrindSampleTest PROPERTIES PROCESSORS 2)
endif()
