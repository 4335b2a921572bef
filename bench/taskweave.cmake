# The chat stream's hot path: reading 10,000 events of about 2 KB from the event stream in 16 KiB
# pieces, beside decoding the same events' JSON as stream events.
tarvix_benchmark(TaskweaveBench SOURCES ${CMAKE_CURRENT_LIST_DIR}/TaskweaveBench.cpp DEPS EventSource Taskweave)
