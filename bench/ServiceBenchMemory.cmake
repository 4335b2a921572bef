# The service's resident memory over many suggestions, every part real (see ServiceBenchMemory.cpp).
tarvix_benchmark(ServiceBenchMemory SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServiceBenchMemory.cpp
  DEPS SuggestionLoopWorld XPCClient XPCShared Concurrency)
add_dependencies(ServiceBenchMemory CompletionAgent)
target_compile_definitions(ServiceBenchMemory PRIVATE COMPLETION_AGENT="$<TARGET_FILE:CompletionAgent>")
