# End-to-end runs of the built SceneViewer, as a user starts it: its command line and model
# errors, and the live window on headless sway with the controls driven by virtual devices.
if(TARGET SceneViewer)
  # A virtual pointer that stays on sway's seat while a test drives it: wlrctl's leaves before
  # a window can bind it.
  set(pointer_xml ${CMAKE_CURRENT_SOURCE_DIR}/support/protocols/wlr-virtual-pointer-unstable-v1.xml)
  set(pointer_dir ${CMAKE_CURRENT_BINARY_DIR}/virtual-pointer)
  set(pointer_headers)
  set(pointer_sources)
  velmora_wayland_protocols(SIDE client DIRECTORY ${pointer_dir}
    PROTOCOLS "${pointer_xml}|wlr-virtual-pointer-unstable-v1"
    HEADERS pointer_headers SOURCES pointer_sources)
  add_executable(VirtualPointer support/VirtualPointer.cpp ${pointer_headers} ${pointer_sources})
  set_target_properties(VirtualPointer PROPERTIES CXX_SCAN_FOR_MODULES OFF)
  target_include_directories(VirtualPointer PRIVATE ${pointer_dir})
  target_link_libraries(VirtualPointer PRIVATE PkgConfig::WaylandClient)
  velmora_warnings(VirtualPointer)

  velmora_test(E2EViewerTest SOURCES e2e_viewer_test.cpp LIBS Velmora::Graphics LABELS e2e
    TIMEOUT 300)
  target_compile_definitions(E2EViewerTest PRIVATE
    VELMORA_ASSIMP_MODELS="${VELMORA_ASSIMP_MODELS}")
  target_compile_definitions(E2EViewerTest PRIVATE
    VELMORA_VIRTUAL_POINTER="$<TARGET_FILE:VirtualPointer>")
  add_dependencies(E2EViewerTest SceneViewer VirtualPointer)
endif()
