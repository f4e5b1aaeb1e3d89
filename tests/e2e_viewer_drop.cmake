# Files dropped onto SceneViewer's window on the scripted compositor: a model dropped takes the
# place of the one shown, and a drop that cannot be opened leaves it, saying why.
if(TARGET SceneViewer)
  velmora_test(E2EViewerDropTest SOURCES e2e_viewer_drop_test.cpp
    LIBS Velmora::Graphics VelmoraTestCompositor LABELS e2e TIMEOUT 600)
  add_dependencies(E2EViewerDropTest SceneViewer)
endif()
