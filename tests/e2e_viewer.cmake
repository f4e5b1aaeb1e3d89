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
  velmora_test_code(VirtualPointer)

  # A virtual keyboard whose key events carry real time stamps, as a real keyboard's do
  # (wtype's are all 0): how long a key was held then reaches the viewer however late it reads.
  set(keyboard_xml ${CMAKE_CURRENT_SOURCE_DIR}/support/protocols/virtual-keyboard-unstable-v1.xml)
  set(keyboard_dir ${CMAKE_CURRENT_BINARY_DIR}/virtual-keyboard)
  set(keyboard_headers)
  set(keyboard_sources)
  velmora_wayland_protocols(SIDE client DIRECTORY ${keyboard_dir}
    PROTOCOLS "${keyboard_xml}|virtual-keyboard-unstable-v1"
    HEADERS keyboard_headers SOURCES keyboard_sources)
  add_executable(VirtualKeyboard support/VirtualKeyboard.cpp ${keyboard_headers}
    ${keyboard_sources})
  set_target_properties(VirtualKeyboard PROPERTIES CXX_SCAN_FOR_MODULES OFF)
  target_include_directories(VirtualKeyboard PRIVATE ${keyboard_dir})
  target_link_libraries(VirtualKeyboard PRIVATE PkgConfig::WaylandClient PkgConfig::Xkbcommon)
  velmora_test_code(VirtualKeyboard)

  velmora_test(E2EViewerTest SOURCES e2e_viewer_test.cpp LIBS Velmora::Graphics LABELS e2e
    TIMEOUT 600)
  target_compile_definitions(E2EViewerTest PRIVATE
    VELMORA_ASSIMP_MODELS="${VELMORA_ASSIMP_MODELS}")
  target_compile_definitions(E2EViewerTest PRIVATE
    VELMORA_VIRTUAL_POINTER="$<TARGET_FILE:VirtualPointer>"
    VELMORA_VIRTUAL_KEYBOARD="$<TARGET_FILE:VirtualKeyboard>")
  add_dependencies(E2EViewerTest SceneViewer VirtualPointer VirtualKeyboard)
endif()

# SceneViewer on headless weston, which draws no decorations: the viewer's own title bar in
# weston's screenshot (weston-screenshooter's PNG, read by the framework's image decoder).
if(TARGET SceneViewer)
  velmora_test(E2EViewerWestonTest SOURCES e2e_viewer_weston_test.cpp LIBS Velmora::Graphics
    LABELS e2e TIMEOUT 300)
  add_dependencies(E2EViewerWestonTest SceneViewer)
endif()
