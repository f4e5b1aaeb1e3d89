# Compositor connection and seat input of Device, against the scripted compositor.
velmora_test(DeviceConnectionTest SOURCES device_connection_test.cpp
  LIBS Velmora::Graphics VelmoraTestCompositor LABELS wayland TIMEOUT 60)

# Seat input reaches real windows: Vulkan on lavapipe with the validation layer.
velmora_test(SeatInputTest SOURCES seat_input_test.cpp
  LIBS Velmora::Graphics VelmoraTestCompositor LABELS wayland vulkan
  TIMEOUT 120)
velmora_test(DevicePresentTest
  SOURCES device_present_test.cpp
  LIBS Velmora::Graphics VelmoraTest_window_support VelmoraTestCompositor LABELS wayland vulkan
  TIMEOUT 120)

# What frames see of the input, and failures inside the frame callback: the sample's scene on
# the scripted compositor.
if(TARGET HelloVulkanShaders)
  velmora_test(FrameInputTest
    SOURCES frame_input_test.cpp
    LIBS TriangleScene Velmora::Graphics VelmoraTestCompositor LABELS vulkan wayland TIMEOUT 180)
  add_dependencies(FrameInputTest HelloVulkanShaders)
endif()

# A window's app id and standard cursor shapes, against the scripted compositor.
velmora_test(WindowRequestsTest SOURCES window_requests_test.cpp
  LIBS Velmora::Graphics VelmoraTestCompositor LABELS wayland vulkan TIMEOUT 120)

# The dispatch of what has arrived, without waiting, against the scripted compositor.
velmora_test(DispatchPendingTest SOURCES dispatch_pending_test.cpp
  LIBS Velmora::Graphics VelmoraTestCompositor LABELS wayland vulkan TIMEOUT 120)

# Seat input from sway's virtual keyboard and pointer (wtype, wlrctl).
velmora_test(SeatSwayTest SOURCES seat_sway_test.cpp support/SteppedProxy.cpp
  LIBS Velmora::Graphics VelmoraTest_window_support LABELS wayland vulkan TIMEOUT 180)
