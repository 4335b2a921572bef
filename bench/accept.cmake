tarvix_benchmark(AcceptBench SOURCES ${CMAKE_CURRENT_LIST_DIR}/AcceptBench.cpp
  DEPS SuggestionLoopWorld XPCClient XPCShared Bus Concurrency PkgConfig::SYSTEMD)
add_dependencies(AcceptBench CompletionAgent)
target_compile_definitions(AcceptBench PRIVATE COMPLETION_AGENT="$<TARGET_FILE:CompletionAgent>")
