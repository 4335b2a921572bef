# A neighbour lookup on a generated 2,000-file project (indexed once), cold and warm, beside a bare
# LMDB lookup of the same name; and the indexer's time per 1,000 lines beside the bare parse.
tarvix_benchmark(NeighborSourceBench SOURCES ${CMAKE_CURRENT_LIST_DIR}/NeighborSourceBench.cpp
                 DEPS ProjectIndexAnalyzer ProjectIndexer IndexStore SwiftSyntax XcodeRestart MacTools Foundation)
