# Image layout transitions: tables and barriers without a device, then on lavapipe with the
# validation layer (support/vulkan_lsan.cpp: the never-destroyed device is no leak).
# Exactly one environment entry (velmora_test passes the list on unescaped).
set(transition_test_env VELMORA_VULKAN_DRIVER=default)
foreach(icd /usr/share/vulkan/icd.d/lvp_icd.json /usr/share/vulkan/icd.d/lvp_icd.x86_64.json)
  if(EXISTS ${icd})
    set(transition_test_env VK_DRIVER_FILES=${icd})
    break()
  endif()
endforeach()
velmora_test(TransitionTest SOURCES transition_test.cpp transition_spy.cpp support/vulkan_lsan.cpp
  LIBS Velmora::Graphics LABELS vulkan ENVIRONMENT ${transition_test_env} TIMEOUT 120)
