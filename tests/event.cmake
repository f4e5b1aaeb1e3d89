velmora_test(EventTest SOURCES event_test.cpp LIBS Velmora::Event)
velmora_test(EventModelTest SOURCES event_model_test.cpp LIBS Velmora::Event)
# Replaces the global operator new, which affects the whole executable: kept on its own.
velmora_test(EventAllocationTest SOURCES event_allocation_test.cpp support/CountingNew.cpp LIBS Velmora::Event)
