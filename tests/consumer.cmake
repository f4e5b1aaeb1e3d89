# Velmora used by another project, installed and as a subdirectory. The installed one is
# this build's own libraries, installed; the subdirectory one builds them anew. Only the
# default preset runs them: the consumer is built without sanitizers.
if(NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  set(consumer_dir ${CMAKE_CURRENT_BINARY_DIR}/consumer)
  add_test(NAME Packaging.InstalledWithFindPackage
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${consumer_dir}/installed
      -DMODE=install -DBUILD_DIR=${PROJECT_BINARY_DIR} -DCXX=${CMAKE_CXX_COMPILER}
      -DCC=${CMAKE_C_COMPILER}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.cmake)
  add_test(NAME Packaging.AddSubdirectory
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${consumer_dir}/subdir
      -DMODE=subdirectory -DCXX=${CMAKE_CXX_COMPILER} -DCC=${CMAKE_C_COMPILER}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.cmake)
  set_tests_properties(Packaging.InstalledWithFindPackage Packaging.AddSubdirectory
    PROPERTIES TIMEOUT 600 LABELS packaging)
  # The libraries built anew take every core; the installed ones leave the others running.
  set_tests_properties(Packaging.AddSubdirectory PROPERTIES RUN_SERIAL TRUE)
endif()
