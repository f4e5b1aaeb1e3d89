# Windows: the swapchain choices without a device; then real windows on the scripted test
# compositor and on headless sway and weston, presenting through lavapipe with the
# validation layer.
velmora_test(WindowChoiceTest SOURCES window_choice_test.cpp LIBS Velmora::Graphics)

velmora_test(WindowScriptedTest
  SOURCES window_scripted_test.cpp
  LIBS Velmora::Graphics VelmoraTest_window_support VelmoraTest_transition_spy
    VelmoraTestCompositor
  LABELS vulkan wayland TIMEOUT 120)

velmora_test(WindowHeadlessTest
  SOURCES window_headless_test.cpp
  LIBS Velmora::Graphics VelmoraTest_window_support LABELS vulkan wayland TIMEOUT 180)

# Frames of the sample's scene on the scripted compositor: swapchain re-creation through a
# replaced acquisition and presentation result (support/swapchain_faults.cpp), the frame
# callback chain, a swapchain of fewer images than frame slots, and the Vulkan objects
# (support/vulkan_objects.cpp) of windows that come and go.
velmora_scene_test(WindowFrameTest SOURCES window_frame_test.cpp support/swapchain_faults.cpp
  LIBS VelmoraTest_vulkan_objects LABELS vulkan wayland TIMEOUT 180)
# The same scene on headless sway: following the compositor through its window states and
# output scales, and continuous frames that stop while the window is hidden.
velmora_scene_test(WindowSwayTest SOURCES window_sway_test.cpp LABELS vulkan wayland
  TIMEOUT 600)
# The window's own listeners destroying it or failing, in each of its events.
velmora_scene_test(WindowLifetimeTest SOURCES window_lifetime_test.cpp LABELS vulkan wayland
  TIMEOUT 120)
# Decorations drawn by libdecor's plugin where the compositor draws none, on the scripted
# compositor with a seat and subsurfaces.
velmora_test(WindowDecorationTest
  SOURCES window_decoration_test.cpp
  LIBS Velmora::Graphics VelmoraTest_window_support VelmoraTestCompositor
  LABELS vulkan wayland TIMEOUT 120)
# Frames in flight of the sample's scene on the scripted compositor: the slot fences' discipline
# (a fence-state spy beside synchronization validation), resizes, re-created swapchains and
# followed configures with frames in flight, and 300 frames with resizes between them; the
# waits for a whole queue or device are counted (support/queue_waits.cpp).
velmora_scene_test(WindowFlightTest SOURCES window_flight_test.cpp support/swapchain_faults.cpp support/queue_waits.cpp
  LABELS vulkan wayland syncval TIMEOUT 180)
