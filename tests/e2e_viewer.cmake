# End-to-end runs of the built SceneViewer, as a user starts it: its command line and model
# errors, and the live window on headless sway with the controls driven by virtual devices.
if(TARGET SceneViewer)
  velmora_test(E2EViewerTest SOURCES e2e_viewer_test.cpp LIBS Velmora::Graphics LABELS e2e
    TIMEOUT 300)
  target_compile_definitions(E2EViewerTest PRIVATE
    VELMORA_ASSIMP_MODELS="${VELMORA_ASSIMP_MODELS}")
  add_dependencies(E2EViewerTest SceneViewer)
endif()
