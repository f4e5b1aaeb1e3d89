velmora_test(MathTest SOURCES math_test.cpp LIBS Velmora::Math)
