velmora_test(TypesTest SOURCES types_test.cpp LIBS Velmora::Graphics)
