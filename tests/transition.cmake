# Image layout transitions: tables and barriers without a device, then on lavapipe with the
# validation layer (support/vulkan_lsan.cpp: the never-destroyed device is no leak).
velmora_test(TransitionTest SOURCES transition_test.cpp support/transition_spy.cpp support/vulkan_lsan.cpp
  LIBS Velmora::Graphics LABELS vulkan TIMEOUT 120)
