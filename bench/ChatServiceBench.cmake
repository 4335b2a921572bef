# The agent stream's road through the chat service: data notifications through the stream callback,
# the queue, the worker and the memory, beside the same decoding and appends in a plain loop.
tarvix_benchmark(ChatServiceBench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatServiceBench.cpp ${CMAKE_CURRENT_LIST_DIR}/ChatServiceBenchNoXcode.cpp
  DEPS ChatService AppKit AppKitTesting AppConfig XcodeInspector)
