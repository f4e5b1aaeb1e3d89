# Velmora used by another project, installed and as a subdirectory. Each builds the
# libraries anew, so only the default preset runs them.
if(NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  set(consumer_dir ${CMAKE_CURRENT_BINARY_DIR}/consumer)
  add_test(NAME Packaging.InstalledWithFindPackage
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${consumer_dir}/installed
      -DMODE=install -DCXX=${CMAKE_CXX_COMPILER} -DCC=${CMAKE_C_COMPILER}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.cmake)
  add_test(NAME Packaging.AddSubdirectory
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${consumer_dir}/subdir
      -DMODE=subdirectory -DCXX=${CMAKE_CXX_COMPILER} -DCC=${CMAKE_C_COMPILER}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.cmake)
  set_tests_properties(Packaging.InstalledWithFindPackage Packaging.AddSubdirectory
    PROPERTIES TIMEOUT 600 LABELS packaging RUN_SERIAL TRUE)
endif()
