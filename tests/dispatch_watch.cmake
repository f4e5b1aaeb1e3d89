# The dispatch loop's watches of the program's own descriptors and directories, without a
# compositor: what they see on disk and how their actions' failures reach the dispatch.
velmora_test(DispatchWatchTest SOURCES dispatch_watch_test.cpp LIBS Velmora::Graphics)
