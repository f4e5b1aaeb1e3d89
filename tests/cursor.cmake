velmora_test(CursorTest SOURCES cursor_test.cpp support/vulkan_lsan.cpp LIBS Velmora::Graphics VelmoraTestCompositor
  TIMEOUT 180)
