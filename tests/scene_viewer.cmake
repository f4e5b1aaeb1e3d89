# SceneViewer's parts that need no device: command line, generated scene, camera, title.
if(TARGET SceneViewerLogic)
  velmora_test(SceneViewerTest SOURCES scene_viewer_test.cpp LIBS SceneViewerLogic)
endif()

# Watching a model, and notices in the title.
if(TARGET SceneViewerLogic)
  velmora_test(SceneViewerWorkflowTest SOURCES scene_viewer_workflow_test.cpp
    LIBS SceneViewerLogic)
endif()
