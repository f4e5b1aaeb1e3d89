# End-to-end runs of the built HelloVulkan, as a user starts it, from the directory with its
# shaders: on headless sway and weston, on the scripted compositor, and with bad input. The
# test executables depend on the sample, so that the program and its shaders are built first.
if(TARGET HelloVulkan)
  foreach(part IN ITEMS Sway Weston Scripted Failure)
    string(TOLOWER ${part} file)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/e2e_${file}_test.cpp)
      continue()
    endif()
    velmora_test(E2E${part}Test SOURCES e2e_${file}_test.cpp
      LIBS Velmora::Graphics VelmoraTestCompositor LABELS e2e TIMEOUT 300)
    add_dependencies(E2E${part}Test HelloVulkan)
  endforeach()
endif()
