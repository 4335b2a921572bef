tarvix_benchmark(XPCBench SOURCES ${CMAKE_CURRENT_LIST_DIR}/XPCBench.cpp
  DEPS XPCClient XPCShared XPC Bus BusTesting TestSupport Foundation)
