# End-to-end runs of the built HelloVulkan, as a user starts it, from the directory with its
# shaders: on headless sway and weston, on the scripted compositor, and with bad input; plus
# the reading of its output. The test executables depend on the sample, so that the program
# and its shaders are built before they run.
if(TARGET HelloVulkan)
  foreach(part IN ITEMS Support Sway Weston Scripted Failure)
    string(TOLOWER ${part} file)
    velmora_test(E2E${part}Test SOURCES e2e_${file}_test.cpp
      LIBS Velmora::Graphics VelmoraTestCompositor LABELS e2e TIMEOUT 300)
    add_dependencies(E2E${part}Test HelloVulkan)
  endforeach()
  # The viewer loses its compositor on the scripted one too.
  if(TARGET SceneViewer)
    add_dependencies(E2EScriptedTest SceneViewer)
    target_compile_definitions(E2EScriptedTest PRIVATE VELMORA_SCENE_VIEWER)
  endif()
endif()
