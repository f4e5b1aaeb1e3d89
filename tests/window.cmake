# Windows: the swapchain choices without a device; then real windows on the scripted test
# compositor and on headless sway and weston, presenting through lavapipe with the
# validation layer. support/vulkan_lsan.cpp keeps what the driver stack holds for the
# never-destroyed device out of the leak check.
# Exactly one environment entry (velmora_test passes the list on unescaped).
set(window_test_env VELMORA_VULKAN_DRIVER=default)
foreach(icd /usr/share/vulkan/icd.d/lvp_icd.json /usr/share/vulkan/icd.d/lvp_icd.x86_64.json)
  if(EXISTS ${icd})
    set(window_test_env VK_DRIVER_FILES=${icd})
    break()
  endif()
endforeach()

velmora_test(WindowChoiceTest SOURCES window_choice_test.cpp LIBS Velmora::Graphics)

velmora_test(WindowScriptedTest
  SOURCES window_scripted_test.cpp window_support.cpp transition_spy.cpp support/vulkan_lsan.cpp
  LIBS Velmora::Graphics VelmoraTestCompositor
  LABELS vulkan wayland ENVIRONMENT ${window_test_env} TIMEOUT 120)

velmora_test(WindowHeadlessTest
  SOURCES window_headless_test.cpp window_support.cpp support/vulkan_lsan.cpp
  LIBS Velmora::Graphics LABELS vulkan wayland ENVIRONMENT ${window_test_env} TIMEOUT 180)
