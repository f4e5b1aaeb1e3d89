velmora_test(Transform2DTest SOURCES render2d_transform_test.cpp LIBS Velmora::Graphics)
velmora_test(RendertargetTest SOURCES render2d_target_test.cpp LIBS Velmora::Graphics)
