# Files dropped onto a window: the URI list as plain text, and drag and drop on the scripted
# compositor with its data device manager.
velmora_test(FileDropTest SOURCES file_drop_test.cpp
  LIBS Velmora::Graphics VelmoraTestCompositor LABELS vulkan wayland TIMEOUT 120)
