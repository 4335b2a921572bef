tarvix_benchmark(HTTPClientBench SOURCES ${CMAKE_CURRENT_LIST_DIR}/HTTPClientBench.cpp
  DEPS HTTPClient MakerServiceCore ZLIB::ZLIB)
