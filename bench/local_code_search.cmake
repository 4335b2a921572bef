# Local code search: six keywords searched with the bundled rg over a generated tree of 10,000 files,
# beside the same six rg runs from a shell.
tarvix_benchmark(LocalCodeSearchBench SOURCES ${CMAKE_CURRENT_LIST_DIR}/LocalCodeSearchBench.cpp
  DEPS Taskweave Foundation Concurrency)
