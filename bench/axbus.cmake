# One cross-process Accessibility read beside a bare bus round trip and a raw socket round trip of the
# same size; the publisher is the Accessibility tests' own.
tarvix_benchmark(AXBusBench SOURCES ${CMAKE_CURRENT_LIST_DIR}/AXBusBench.cpp ${CMAKE_CURRENT_LIST_DIR}/RoundTrip.cpp
  DEPS Accessibility Bus BusTesting Concurrency PkgConfig::SYSTEMD)
add_dependencies(AXBusBench AXTreePublisher)
target_include_directories(AXBusBench PRIVATE ${PROJECT_SOURCE_DIR}/Platform/Tests/AccessibilityTests)
target_compile_definitions(AXBusBench PRIVATE AX_TREE_PUBLISHER="$<TARGET_FILE:AXTreePublisher>")
