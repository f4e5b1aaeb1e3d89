# SceneViewer --watch on headless sway: the model rewritten by the test shows in the window,
# and a save that cannot be loaded keeps the model shown.
if(TARGET SceneViewer)
  velmora_test(E2EViewerWatchTest SOURCES e2e_viewer_watch_test.cpp LIBS Velmora::Graphics
    LABELS e2e TIMEOUT 600)
  add_dependencies(E2EViewerWatchTest SceneViewer)
endif()
