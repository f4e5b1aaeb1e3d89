find_package(assimp REQUIRED CONFIG)
set(VELMORA_ASSIMP_MODELS /usr/share/assimp/models CACHE PATH "Assimp's test models")
# Assimp directly too, for the peak memory of its reading alone.
# libpng to write the PNG textures of its generated models.
find_package(PNG REQUIRED)
velmora_benchmark(AssetBench SOURCES asset_bench.cpp LIBS Velmora::Asset assimp::assimp PNG::PNG)
target_compile_definitions(AssetBench PRIVATE VELMORA_ASSIMP_MODELS="${VELMORA_ASSIMP_MODELS}")
