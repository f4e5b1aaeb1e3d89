# velmora_shaders(TARGET name OUTPUT_DIR dir SOURCES files... [DEPENDS includes...] [ALL])
# Compiles GLSL shaders to SPIR-V for Vulkan 1.4 at build time: each source (raygen.rgen)
# becomes OUTPUT_DIR/<its name without the extension>.spv (raygen.spv). TARGET builds them
# all; with ALL it is part of the default build. Relative sources are taken from the
# calling directory; DEPENDS names files the sources include, which rebuild them all.
function(velmora_shaders)
  cmake_parse_arguments(ARG "ALL" "TARGET;OUTPUT_DIR" "SOURCES;DEPENDS" ${ARGN})
  find_program(GLSLANG NAMES glslang glslangValidator REQUIRED)
  set(outputs)
  foreach(source IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    cmake_path(GET source STEM stem)
    set(output ${ARG_OUTPUT_DIR}/${stem}.spv)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUTPUT_DIR}
      COMMAND ${GLSLANG} -V --target-env vulkan1.4 -o ${output} ${source}
      DEPENDS ${source} ${ARG_DEPENDS} VERBATIM)
    list(APPEND outputs ${output})
  endforeach()
  set(all)
  if(ARG_ALL)
    set(all ALL)
  endif()
  add_custom_target(${ARG_TARGET} ${all} DEPENDS ${outputs})
endfunction()
