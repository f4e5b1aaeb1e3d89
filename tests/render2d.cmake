velmora_test(Transform2DTest SOURCES render2d_transform_test.cpp LIBS Velmora::Graphics)
velmora_test(RendertargetTest SOURCES render2d_target_test.cpp LIBS Velmora::Graphics)
velmora_test(RendertargetRandomTest SOURCES render2d_random_test.cpp LIBS Velmora::Graphics
  TIMEOUT 300)
