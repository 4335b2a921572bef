tarvix_benchmark(BusBench SOURCES ${CMAKE_CURRENT_LIST_DIR}/BusBench.cpp DEPS Bus BusTesting)
