# What a model load reports while it reads, and its stop on request.
velmora_test(AssetProgressTest SOURCES asset_progress_test.cpp LIBS Velmora::Asset)
target_compile_definitions(AssetProgressTest PRIVATE
  VELMORA_ASSIMP_MODELS="${VELMORA_ASSIMP_MODELS}")
