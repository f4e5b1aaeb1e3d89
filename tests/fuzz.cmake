# libFuzzer targets (tests/fuzz/), built with VELMORA_BUILD_FUZZERS (on in the sanitize preset)
# and only by Clang. ctest runs each one for a bounded time over a scratch copy of its seed
# corpus in tests/fuzz/corpus/<target>/; inputs that fail are kept in <build>/fuzz-artifacts/.
if(VELMORA_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VELMORA_FUZZ_SECONDS 20 CACHE STRING "How long ctest runs each fuzzer, in seconds")
  set(VELMORA_FUZZ_RUNS 2000000 CACHE STRING "Most inputs ctest runs per fuzzer (-1: no limit)")

  # velmora_fuzzer(NAME SOURCES files... [LIBS targets...] [MAX_LEN bytes]
  #                [ENVIRONMENT k=v...] [LABELS labels...])
  function(velmora_fuzzer name)
    cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;LIBS;ENVIRONMENT;LABELS" ${ARGN})
    if(NOT ARG_MAX_LEN)
      set(ARG_MAX_LEN 4096)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    # The sanitize preset already adds AddressSanitizer and UBSan; this adds libFuzzer.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    velmora_warnings(${name})

    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND}
        -DFUZZER=$<TARGET_FILE:${name}>
        -DCORPUS=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}
        -DARTIFACTS=${CMAKE_CURRENT_BINARY_DIR}/fuzz-artifacts/${name}
        -DSECONDS=${VELMORA_FUZZ_SECONDS}
        -DRUNS=${VELMORA_FUZZ_RUNS}
        -DMAX_LEN=${ARG_MAX_LEN}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/RunFuzzer.cmake)
    set(env ${ARG_ENVIRONMENT})
    if(VELMORA_TEST_DRIVER_FILES)
      list(APPEND env "VK_DRIVER_FILES=${VELMORA_TEST_DRIVER_FILES}")
    endif()
    math(EXPR timeout "${VELMORA_FUZZ_SECONDS} + 100")
    set_tests_properties(${name} PROPERTIES LABELS "fuzz;${ARG_LABELS}" TIMEOUT ${timeout}
      ENVIRONMENT "${env}")
  endfunction()

  velmora_fuzzer(EventFuzzer SOURCES fuzz/event_fuzzer.cpp LIBS Velmora::Event)
  velmora_fuzzer(RendertargetFuzzer SOURCES fuzz/rendertarget_fuzzer.cpp LIBS Velmora::Graphics)
  # The framework's side of model loading: the checks before Assimp reads model bytes, and the
  # conversion of the scenes it hands over (built from the input, so it needs Assimp's types);
  # seeds are small test models with the format-hint byte in front, and two scenes.
  find_package(assimp REQUIRED CONFIG)
  velmora_fuzzer(ModelFuzzer SOURCES fuzz/model_fuzzer.cpp LIBS Velmora::Asset assimp::assimp
    ENVIRONMENT LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ModelFuzzer.lsan.supp)
  # Texture images: PNG and JPEG decoding with its size limits; seeds are small images.
  velmora_fuzzer(ImageFuzzer SOURCES fuzz/image_fuzzer.cpp LIBS Velmora::Asset)
  # One window on lavapipe for the whole run; Velmora::LeakSuppressions keeps what the driver
  # stack holds for the never-destroyed device out of the leak check.
  velmora_fuzzer(KeyInputFuzzer SOURCES fuzz/key_input_fuzzer.cpp
    LIBS Velmora::Graphics Velmora::LeakSuppressions VelmoraTestCompositor LABELS wayland vulkan)
endif()
