# Builds the consumer project against Velmora and runs it. MODE is install (BUILD_DIR, a
# built tree of Velmora, is installed into a prefix of its own) or subdirectory.
include(${CMAKE_CURRENT_LIST_DIR}/../support/RunOrFail.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
# Unoptimised and without debug info: the consumer shows that it builds, links and runs, and
# the subdirectory build compiles the whole framework again.
set(common -G Ninja -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=)
if(MODE STREQUAL "install")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/consumer ${common}
    -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
else()
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/consumer ${common}
    -DVELMORA_SUBDIRECTORY=${SOURCE_DIR})
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)
