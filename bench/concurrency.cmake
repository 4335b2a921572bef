tarvix_benchmark(ConcurrencyBench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConcurrencyBench.cpp DEPS Concurrency)
