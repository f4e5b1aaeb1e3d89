# SceneViewer loading a large model on the scripted compositor: the window shows a placeholder
# and tells how far the load has come before the model's first frame, and a close while it
# loads ends the viewer.
if(TARGET SceneViewer)
  velmora_test(E2EViewerProgressTest SOURCES e2e_viewer_progress_test.cpp
    LIBS Velmora::Graphics VelmoraTestCompositor LABELS e2e TIMEOUT 600)
  # The size from which a model loads in the window.
  target_include_directories(E2EViewerProgressTest PRIVATE
    ${PROJECT_SOURCE_DIR}/examples/SceneViewer)
  target_compile_definitions(E2EViewerProgressTest PRIVATE
    VELMORA_TEXTURE_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/support/textures")
  add_dependencies(E2EViewerProgressTest SceneViewer)
endif()
