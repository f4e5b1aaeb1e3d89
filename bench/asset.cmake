find_package(assimp REQUIRED CONFIG)
set(VELMORA_ASSIMP_MODELS /usr/share/assimp/models CACHE PATH "Assimp's test models")
# Assimp directly too, for the peak memory of its reading alone.
velmora_benchmark(AssetBench SOURCES asset_bench.cpp LIBS Velmora::Asset assimp::assimp)
target_compile_definitions(AssetBench PRIVATE VELMORA_ASSIMP_MODELS="${VELMORA_ASSIMP_MODELS}")
