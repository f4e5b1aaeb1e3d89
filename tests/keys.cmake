velmora_test(KeyMappingTest SOURCES keys_test.cpp LIBS Velmora::Graphics)
