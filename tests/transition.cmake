# Image layout transitions: tables and barriers without a device, then on lavapipe with the
# validation layer.
# The device is never destroyed: what the driver stack holds for it at exit is no leak.
set(transition_test_env
  "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/vulkan-lsan.supp:print_suppressions=0")
foreach(icd /usr/share/vulkan/icd.d/lvp_icd.json /usr/share/vulkan/icd.d/lvp_icd.x86_64.json)
  if(EXISTS ${icd})
    list(APPEND transition_test_env VK_DRIVER_FILES=${icd})
    break()
  endif()
endforeach()
velmora_test(TransitionTest SOURCES transition_test.cpp transition_spy.cpp
  LIBS Velmora::Graphics LABELS vulkan ENVIRONMENT ${transition_test_env} TIMEOUT 120)
