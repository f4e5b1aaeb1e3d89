# Builds HelloVulkan without validation and runs it, then the validating HelloVulkan of
# VALIDATING_DIR, each on a private headless sway with the loader logging its layers. The
# first must enable no layer of its own, the second the validation layer: that one shows
# the log still says what is looked for.
include(${CMAKE_CURRENT_LIST_DIR}/../support/RunOrFail.cmake)

# Output of one run of the HelloVulkan in DIR; fails unless it exits with status 0.
function(run_sample dir output_variable)
  set(driver)
  if(DRIVER_FILES)
    set(driver VK_DRIVER_FILES=${DRIVER_FILES})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=WAYLAND_DISPLAY VK_LOADER_DEBUG=layer ${driver}
      VELMORA_SCREENSHOT=${WORK_DIR}/screenshot.png ${SOURCE_DIR}/scripts/run-session ${dir}
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "HelloVulkan in ${dir} failed (${result}):\n${output}")
  endif()
  set(${output_variable} "${output}" PARENT_SCOPE)
endfunction()

set(by_application "Enabled By: By the Application")
set(validation_layer "Insert instance layer \"VK_LAYER_KHRONOS_validation\"")

# PRESET_TREE: build in the release preset's tree instead of a private one.
if(PRESET_TREE)
  run(${CMAKE_COMMAND} -E chdir ${SOURCE_DIR} ${CMAKE_COMMAND} --preset release)
  run(${CMAKE_COMMAND} -E chdir ${SOURCE_DIR} ${CMAKE_COMMAND} --build --preset release
    --target HelloVulkan)
  set(shipped_dir ${SOURCE_DIR}/build/release/examples)
else()
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=Release -DVELMORA_VALIDATION=OFF
    -DVELMORA_WERROR=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCHMARKS=OFF)
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --target HelloVulkan)
  set(shipped_dir ${WORK_DIR}/build/examples)
endif()

run_sample(${shipped_dir} shipped)
foreach(text IN ITEMS "${by_application}" "${validation_layer}" "GPU Assisted")
  string(FIND "${shipped}" "${text}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the build without validation still shows \"${text}\":\n${shipped}")
  endif()
endforeach()

run_sample(${VALIDATING_DIR} validating)
foreach(text IN ITEMS "${by_application}" "${validation_layer}")
  string(FIND "${validating}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the validating build's log lacks \"${text}\":\n${validating}")
  endif()
endforeach()
