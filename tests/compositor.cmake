# VelmoraTestCompositor: a scripted Wayland compositor on libwayland-server that tests run in a
# thread of their own process (tests/support/ScriptedCompositor.h).
pkg_check_modules(WaylandServer REQUIRED IMPORTED_TARGET wayland-server)

# Server glue of the protocols the windows use, generated from the same installed XML as the
# client glue. The interface definitions (private code) are identical to the client ones, so a
# test that links both libraries pulls only one copy of each object file from the archives.
set(velmora_server_protocol_dir ${CMAKE_CURRENT_BINARY_DIR}/compositor-protocol)
file(MAKE_DIRECTORY ${velmora_server_protocol_dir})
set(velmora_server_protocol_headers)
set(velmora_server_protocol_sources)
foreach(protocol
    "stable/xdg-shell/xdg-shell.xml|xdg-shell"
    "unstable/xdg-decoration/xdg-decoration-unstable-v1.xml|wayland-xdg-decoration-unstable-v1"
    "stable/viewporter/viewporter.xml|viewporter"
    "staging/fractional-scale/fractional-scale-v1.xml|fractional-scale-v1"
    "staging/cursor-shape/cursor-shape-v1.xml|cursor-shape-v1"
    "${VELMORA_TABLET_XML}|tablet-v2")
  string(REPLACE "|" ";" protocol "${protocol}")
  list(GET protocol 0 xml)
  list(GET protocol 1 name)
  set(xml_path ${WAYLAND_PROTOCOLS_DIR}/${xml})
  set(header ${velmora_server_protocol_dir}/${name}-server-protocol.h)
  set(source ${velmora_server_protocol_dir}/${name}-server-protocol.c)
  add_custom_command(OUTPUT ${header}
    COMMAND ${WAYLAND_SCANNER} server-header ${xml_path} ${header}
    DEPENDS ${xml_path} VERBATIM)
  add_custom_command(OUTPUT ${source}
    COMMAND ${WAYLAND_SCANNER} private-code ${xml_path} ${source}
    DEPENDS ${xml_path} VERBATIM)
  list(APPEND velmora_server_protocol_headers ${header})
  list(APPEND velmora_server_protocol_sources ${source})
endforeach()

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
velmora_warnings(VelmoraTestCompositor)
