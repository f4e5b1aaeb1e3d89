# Boost.Signals2 is header-only; it serves as a second reference beside the plain loop.
find_package(Boost REQUIRED CONFIG)
velmora_benchmark(EventBench SOURCES event_bench.cpp LIBS Velmora::Event Boost::headers)
