# Velmora::Graphics: compositor connection, windows, Vulkan device and resources,
# ray tracing and 2D software drawing.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WaylandClient REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(Xkbcommon REQUIRED IMPORTED_TARGET xkbcommon)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
pkg_get_variable(WAYLAND_SCANNER_FROM_PC wayland-scanner wayland_scanner)
find_program(WAYLAND_SCANNER NAMES wayland-scanner HINTS ${WAYLAND_SCANNER_FROM_PC} REQUIRED)
find_package(Vulkan 1.4.340 REQUIRED)
find_package(Threads REQUIRED)

# Client glue of the protocols the windows use, generated from the installed XML.
set(VELMORA_PROTOCOL_DIR ${CMAKE_CURRENT_BINARY_DIR}/lib)
file(MAKE_DIRECTORY ${VELMORA_PROTOCOL_DIR})
set(VELMORA_PROTOCOL_HEADERS)
set(VELMORA_PROTOCOL_SOURCES)
function(velmora_protocol xml name)
  set(xml_path ${WAYLAND_PROTOCOLS_DIR}/${xml})
  set(header ${VELMORA_PROTOCOL_DIR}/${name}-client-protocol.h)
  set(source ${VELMORA_PROTOCOL_DIR}/${name}-protocol.c)
  add_custom_command(OUTPUT ${header}
    COMMAND ${WAYLAND_SCANNER} client-header ${xml_path} ${header}
    DEPENDS ${xml_path} VERBATIM)
  add_custom_command(OUTPUT ${source}
    COMMAND ${WAYLAND_SCANNER} private-code ${xml_path} ${source}
    DEPENDS ${xml_path} VERBATIM)
  set(VELMORA_PROTOCOL_HEADERS ${VELMORA_PROTOCOL_HEADERS} ${header} PARENT_SCOPE)
  set(VELMORA_PROTOCOL_SOURCES ${VELMORA_PROTOCOL_SOURCES} ${source} PARENT_SCOPE)
endfunction()
velmora_protocol(stable/xdg-shell/xdg-shell.xml xdg-shell)
velmora_protocol(unstable/xdg-decoration/xdg-decoration-unstable-v1.xml
  wayland-xdg-decoration-unstable-v1)
velmora_protocol(stable/viewporter/viewporter.xml viewporter)
velmora_protocol(staging/fractional-scale/fractional-scale-v1.xml fractional-scale-v1)
velmora_protocol(staging/cursor-shape/cursor-shape-v1.xml cursor-shape-v1)
# The cursor-shape glue names the tablet tool's interface; its definition comes from here
# (stable in newer wayland-protocols, unstable before).
if(EXISTS ${WAYLAND_PROTOCOLS_DIR}/stable/tablet/tablet-v2.xml)
  set(VELMORA_TABLET_XML stable/tablet/tablet-v2.xml)
else()
  set(VELMORA_TABLET_XML unstable/tablet/tablet-unstable-v2.xml)
endif()
velmora_protocol(${VELMORA_TABLET_XML} tablet-v2)
add_custom_target(VelmoraProtocolHeaders DEPENDS ${VELMORA_PROTOCOL_HEADERS})

file(GLOB VELMORA_GRAPHICS_INTERFACES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/interfaces/*.cppm)
file(GLOB VELMORA_GRAPHICS_IMPLEMENTATIONS CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/implementations/*.cpp)

velmora_module_library(VelmoraGraphics Velmora::Graphics
  BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/interfaces
  INTERFACES ${VELMORA_GRAPHICS_INTERFACES}
  IMPLEMENTATION_DIR ${CMAKE_CURRENT_SOURCE_DIR}/implementations
  IMPLEMENTATIONS ${VELMORA_GRAPHICS_IMPLEMENTATIONS}
  SOURCES ${VELMORA_PROTOCOL_SOURCES})
set_target_properties(VelmoraGraphics PROPERTIES EXPORT_NAME Graphics)
# The generated protocol headers are installed with the library: its interfaces include them.
target_sources(VelmoraGraphics
  PUBLIC FILE_SET protocol_headers TYPE HEADERS BASE_DIRS ${VELMORA_PROTOCOL_DIR}
    FILES ${VELMORA_PROTOCOL_HEADERS})
add_dependencies(VelmoraGraphics VelmoraProtocolHeaders)
target_link_libraries(VelmoraGraphics
  PUBLIC Velmora::Math Velmora::Event Velmora::Asset
    Vulkan::Vulkan PkgConfig::WaylandClient PkgConfig::Xkbcommon Threads::Threads)
# Every unit sees the Wayland surface entry points of vulkan.h.
target_compile_definitions(VelmoraGraphics PUBLIC VK_USE_PLATFORM_WAYLAND_KHR)
# Programs that ship ask Vulkan for neither the validation layer nor GPU-assisted validation.
if(NOT VELMORA_VALIDATION)
  target_compile_definitions(VelmoraGraphics PRIVATE VELMORA_WITHOUT_VALIDATION)
endif()
