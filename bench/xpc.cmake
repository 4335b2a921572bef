tarvix_benchmark(XPCBench SOURCES ${CMAKE_CURRENT_LIST_DIR}/XPCBench.cpp ${CMAKE_CURRENT_LIST_DIR}/RoundTrip.cpp
  DEPS XPCClient XPCShared XPC Bus BusTesting CommonTesting Foundation PkgConfig::SYSTEMD)
