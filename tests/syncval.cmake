# Synchronization validation is on for every test (see the environment of velmora_test):
# a provoked hazard proves it, a barrier silences it.
velmora_test(SynchronizationValidationTest SOURCES syncval_test.cpp
  LIBS Velmora::Graphics LABELS vulkan syncval TIMEOUT 120)
