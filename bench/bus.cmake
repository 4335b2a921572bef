tarvix_benchmark(BusBench SOURCES ${CMAKE_CURRENT_LIST_DIR}/BusBench.cpp ${CMAKE_CURRENT_LIST_DIR}/RoundTrip.cpp
  DEPS Bus BusTesting PkgConfig::SYSTEMD)
