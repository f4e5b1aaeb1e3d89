velmora_benchmark(Render2DBench SOURCES render2d_bench.cpp LIBS Velmora::Graphics)
