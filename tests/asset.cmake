# The tests read real models of Debian's assimp-testmodels, and Assimp itself for the counts
# to compare with.
find_package(assimp REQUIRED CONFIG)
set(VELMORA_ASSIMP_MODELS /usr/share/assimp/models CACHE PATH "Assimp's test models")
velmora_test(AssetModelTest SOURCES asset_model_test.cpp LIBS Velmora::Asset assimp::assimp)
target_compile_definitions(AssetModelTest PRIVATE
  VELMORA_ASSIMP_MODELS="${VELMORA_ASSIMP_MODELS}"
  VELMORA_MODEL_FUZZER_SEEDS="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/ModelFuzzer")
velmora_test(AssetCorpusTest SOURCES asset_corpus_test.cpp LIBS Velmora::Asset)
target_compile_definitions(AssetCorpusTest PRIVATE
  VELMORA_ASSIMP_MODELS="${VELMORA_ASSIMP_MODELS}")
velmora_test(AssetMaterialTest SOURCES asset_material_test.cpp LIBS Velmora::Asset)
target_compile_definitions(AssetMaterialTest PRIVATE
  VELMORA_ASSIMP_MODELS="${VELMORA_ASSIMP_MODELS}"
  VELMORA_TEXTURE_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/support/textures"
  VELMORA_IMAGE_FUZZER_SEEDS="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/ImageFuzzer")
