# Wayland protocol glue, generated at build time by wayland-scanner.
find_package(PkgConfig REQUIRED)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
pkg_get_variable(WAYLAND_SCANNER_FROM_PC wayland-scanner wayland_scanner)
find_program(WAYLAND_SCANNER NAMES wayland-scanner HINTS ${WAYLAND_SCANNER_FROM_PC} REQUIRED)

# velmora_wayland_protocols(SIDE client|server DIRECTORY dir PROTOCOLS "xml|name"...
#                           HEADERS list_var SOURCES list_var)
# For each protocol description (its XML relative to the installed wayland-protocols, or
# absolute) generates the SIDE's header DIRECTORY/name-SIDE-protocol.h and the interface
# definitions DIRECTORY/name-SIDE-protocol.c (the same for both sides), and appends their paths
# to the caller's HEADERS and SOURCES lists.
function(velmora_wayland_protocols)
  cmake_parse_arguments(ARG "" "SIDE;DIRECTORY;HEADERS;SOURCES" "PROTOCOLS" ${ARGN})
  if(NOT ARG_SIDE MATCHES "^(client|server)$")
    message(FATAL_ERROR "velmora_wayland_protocols: SIDE must be client or server")
  endif()
  file(MAKE_DIRECTORY ${ARG_DIRECTORY})
  set(headers ${${ARG_HEADERS}})
  set(sources ${${ARG_SOURCES}})
  foreach(protocol IN LISTS ARG_PROTOCOLS)
    string(REPLACE "|" ";" protocol "${protocol}")
    list(GET protocol 0 xml)
    list(GET protocol 1 name)
    cmake_path(ABSOLUTE_PATH xml BASE_DIRECTORY ${WAYLAND_PROTOCOLS_DIR})
    set(header ${ARG_DIRECTORY}/${name}-${ARG_SIDE}-protocol.h)
    set(source ${ARG_DIRECTORY}/${name}-${ARG_SIDE}-protocol.c)
    add_custom_command(OUTPUT ${header}
      COMMAND ${WAYLAND_SCANNER} ${ARG_SIDE}-header ${xml} ${header}
      DEPENDS ${xml} VERBATIM)
    add_custom_command(OUTPUT ${source}
      COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${source}
      DEPENDS ${xml} VERBATIM)
    list(APPEND headers ${header})
    list(APPEND sources ${source})
  endforeach()
  set(${ARG_HEADERS} ${headers} PARENT_SCOPE)
  set(${ARG_SOURCES} ${sources} PARENT_SCOPE)
endfunction()
