# VelmoraTestCompositor: a scripted Wayland compositor on libwayland-server that tests run in a
# thread of their own process (tests/support/ScriptedCompositor.h).
pkg_check_modules(WaylandServer REQUIRED IMPORTED_TARGET wayland-server)

# Server glue of the protocols the windows use, generated from the same installed XML as the
# client glue. The interface definitions (private code) are identical to the client ones, so a
# test that links both libraries pulls only one copy of each object file from the archives.
set(velmora_server_protocol_dir ${CMAKE_CURRENT_BINARY_DIR}/compositor-protocol)
set(velmora_server_protocol_headers)
set(velmora_server_protocol_sources)
velmora_wayland_protocols(SIDE server DIRECTORY ${velmora_server_protocol_dir}
  PROTOCOLS ${VELMORA_WINDOW_PROTOCOLS}
  HEADERS velmora_server_protocol_headers SOURCES velmora_server_protocol_sources)

add_library(VelmoraTestCompositor STATIC
  support/ScriptedCompositor.cpp
  ${velmora_server_protocol_headers}
  ${velmora_server_protocol_sources})
target_include_directories(VelmoraTestCompositor
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
  PRIVATE ${velmora_server_protocol_dir})
target_compile_features(VelmoraTestCompositor PUBLIC cxx_std_20)
# No module units here: the compositor is plain C++ and must not wait for module scanning.
set_target_properties(VelmoraTestCompositor PROPERTIES CXX_SCAN_FOR_MODULES OFF)
target_link_libraries(VelmoraTestCompositor
  PUBLIC PkgConfig::WaylandServer PkgConfig::Xkbcommon Threads::Threads)
velmora_test_code(VelmoraTestCompositor)
