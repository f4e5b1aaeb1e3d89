# Velmora::Graphics: compositor connection, windows, Vulkan device and resources,
# ray tracing and 2D software drawing.
find_package(PkgConfig REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/VelmoraWaylandProtocols.cmake)
pkg_check_modules(WaylandClient REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(Xkbcommon REQUIRED IMPORTED_TARGET xkbcommon)
# Client-side decorations where the compositor draws none; its plugins are loaded at run time.
pkg_check_modules(Libdecor REQUIRED IMPORTED_TARGET libdecor-0)
find_package(Vulkan 1.4.340 REQUIRED)
find_package(Threads REQUIRED)

# Client glue of the protocols the windows use, generated from the installed XML.
set(VELMORA_PROTOCOL_DIR ${CMAKE_CURRENT_BINARY_DIR}/lib)
set(VELMORA_PROTOCOL_HEADERS)
set(VELMORA_PROTOCOL_SOURCES)
# The cursor-shape glue names the tablet tool's interface; its definition comes from here
# (stable in newer wayland-protocols, unstable before).
if(EXISTS ${WAYLAND_PROTOCOLS_DIR}/stable/tablet/tablet-v2.xml)
  set(VELMORA_TABLET_XML stable/tablet/tablet-v2.xml)
else()
  set(VELMORA_TABLET_XML unstable/tablet/tablet-unstable-v2.xml)
endif()
# "xml|name" of each protocol a window speaks; the test compositor speaks them too.
set(VELMORA_WINDOW_PROTOCOLS
  "stable/xdg-shell/xdg-shell.xml|xdg-shell"
  "unstable/xdg-decoration/xdg-decoration-unstable-v1.xml|wayland-xdg-decoration-unstable-v1"
  "stable/viewporter/viewporter.xml|viewporter"
  "staging/fractional-scale/fractional-scale-v1.xml|fractional-scale-v1"
  "staging/cursor-shape/cursor-shape-v1.xml|cursor-shape-v1"
  "${VELMORA_TABLET_XML}|tablet-v2")
velmora_wayland_protocols(SIDE client DIRECTORY ${VELMORA_PROTOCOL_DIR}
  PROTOCOLS ${VELMORA_WINDOW_PROTOCOLS}
  HEADERS VELMORA_PROTOCOL_HEADERS SOURCES VELMORA_PROTOCOL_SOURCES)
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
    Vulkan::Vulkan PkgConfig::WaylandClient PkgConfig::Xkbcommon PkgConfig::Libdecor
    Threads::Threads)
# Every unit sees the Wayland surface entry points of vulkan.h.
target_compile_definitions(VelmoraGraphics PUBLIC VK_USE_PLATFORM_WAYLAND_KHR)
# Programs that ship ask Vulkan for neither the validation layer nor GPU-assisted validation.
if(NOT VELMORA_VALIDATION)
  target_compile_definitions(VelmoraGraphics PRIVATE VELMORA_WITHOUT_VALIDATION)
endif()

# Velmora::LeakSuppressions, for programs of this tree that bring the device up: linked into an
# executable built with AddressSanitizer, it keeps what the Vulkan driver stack holds for the
# never-destroyed device (it ends with the process) out of the leak check at exit, and nothing
# else; in other builds it defines nothing. Not installed.
add_library(VelmoraLeakSuppressions OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/../sanitize/VulkanLeakSuppressions.cpp)
add_library(Velmora::LeakSuppressions ALIAS VelmoraLeakSuppressions)
set_target_properties(VelmoraLeakSuppressions PROPERTIES CXX_SCAN_FOR_MODULES OFF)
velmora_warnings(VelmoraLeakSuppressions)
