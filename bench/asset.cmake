set(VELMORA_ASSIMP_MODELS /usr/share/assimp/models CACHE PATH "Assimp's test models")
velmora_benchmark(AssetBench SOURCES asset_bench.cpp LIBS Velmora::Asset)
target_compile_definitions(AssetBench PRIVATE VELMORA_ASSIMP_MODELS="${VELMORA_ASSIMP_MODELS}")
