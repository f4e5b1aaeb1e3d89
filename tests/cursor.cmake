velmora_test(CursorTest SOURCES cursor_test.cpp LIBS Velmora::Graphics VelmoraTestCompositor
  TIMEOUT 180)
