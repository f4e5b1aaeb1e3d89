# Compositor connection and seat input of Device, against the scripted compositor.
velmora_test(DeviceConnectionTest SOURCES device_connection_test.cpp
  LIBS Velmora::Graphics VelmoraTestCompositor LABELS wayland TIMEOUT 60)

# Seat input reaches real windows: Vulkan on lavapipe with the validation layer. The device
# lives until exit; vulkan_lsan.cpp keeps what the driver stack holds for it out of the leak check.
set(seat_test_env)
foreach(icd /usr/share/vulkan/icd.d/lvp_icd.json /usr/share/vulkan/icd.d/lvp_icd.x86_64.json)
  if(EXISTS ${icd})
    set(seat_test_env VK_DRIVER_FILES=${icd})
    break()
  endif()
endforeach()
velmora_test(SeatInputTest SOURCES seat_input_test.cpp support/vulkan_lsan.cpp
  LIBS Velmora::Graphics VelmoraTestCompositor LABELS wayland vulkan
  ENVIRONMENT ${seat_test_env} TIMEOUT 120)
velmora_test(DevicePresentTest SOURCES device_present_test.cpp support/vulkan_lsan.cpp
  LIBS Velmora::Graphics VelmoraTestCompositor LABELS wayland vulkan
  ENVIRONMENT ${seat_test_env} TIMEOUT 120)
