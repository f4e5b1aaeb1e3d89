# Soak and fault tests through the scripted compositor (label soak): many events with
# listeners coming and going, compositors that disconnect, send events for surfaces of no
# window or bad keymaps, and a compositor with only the required globals. Real windows on
# lavapipe with the validation layer.
# glibc's per-thread caches would count freed blocks as in use: off for the heap measurement.
velmora_test(InputSoakTest SOURCES soak_input_test.cpp
  LIBS Velmora::Graphics VelmoraTestCompositor LABELS soak wayland vulkan
  ENVIRONMENT GLIBC_TUNABLES=glibc.malloc.tcache_count=0 TIMEOUT 180)
velmora_test(FaultSoakTest SOURCES soak_faults_test.cpp
  LIBS Velmora::Graphics VelmoraTestCompositor LABELS soak wayland vulkan TIMEOUT 180)
