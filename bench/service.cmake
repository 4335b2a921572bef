tarvix_benchmark(ServiceBench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServiceBench.cpp
  DEPS Workspace SuggestionService TarvixLSPServiceTesting XcodeInspector AppKit AppKitTesting Bus BusTesting JSONCoding XPCShared
       Preferences CommonTesting Foundation)
add_dependencies(ServiceBench CompletionAgent)
target_compile_definitions(ServiceBench PRIVATE TARVIX_COMPLETION_AGENT_PATH="$<TARGET_FILE:CompletionAgent>")
