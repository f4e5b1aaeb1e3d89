velmora_test(EventTest SOURCES event_test.cpp LIBS Velmora::Event)
