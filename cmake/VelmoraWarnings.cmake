# Warnings for every target of the project; errors when VELMORA_WERROR is on (CI).
function(velmora_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:${VELMORA_WERROR}>>:-Werror>)
endfunction()

# velmora_module_library(NAME ALIAS BASE_DIR dir INTERFACES files...
#     [IMPLEMENTATION_DIR dir IMPLEMENTATIONS files...] [SOURCES files...])
# A module library of one tree: its interface units form the CXX_MODULES file set;
# implementation partitions are modules too, but never part of the installed interface,
# so they form a private file set of their own.
function(velmora_module_library name alias)
  cmake_parse_arguments(ARG "" "BASE_DIR;IMPLEMENTATION_DIR"
    "INTERFACES;IMPLEMENTATIONS;SOURCES" ${ARGN})
  add_library(${name})
  add_library(${alias} ALIAS ${name})
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_sources(${name}
    PUBLIC FILE_SET CXX_MODULES BASE_DIRS ${ARG_BASE_DIR} FILES ${ARG_INTERFACES})
  if(ARG_IMPLEMENTATIONS)
    target_sources(${name}
      PRIVATE FILE_SET implementation_units TYPE CXX_MODULES
        BASE_DIRS ${ARG_IMPLEMENTATION_DIR} FILES ${ARG_IMPLEMENTATIONS})
  endif()
  if(ARG_SOURCES)
    target_sources(${name} PRIVATE ${ARG_SOURCES})
  endif()
  velmora_warnings(${name})
endfunction()
