# One keystroke through the service's realtime path, from the stand-in Xcode's text change to the
# suggestion in the widget's panel, beside bare bus round trips of the same run.
tarvix_benchmark(KeystrokeBench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeystrokeBench.cpp ${CMAKE_CURRENT_LIST_DIR}/RoundTrip.cpp
  DEPS Service ServiceTesting RealtimeSuggestions SuggestionWidget SuggestionWidgetViews AppKitWindows Accessibility AXExtension
       Bus BusTesting MainRunLoop TarvixLSPServiceTesting JSONCoding Preferences Foundation Concurrency Qt6::Widgets
       PkgConfig::SYSTEMD)
add_dependencies(KeystrokeBench Xcode CompletionAgent)
target_compile_definitions(KeystrokeBench PRIVATE
  XCODE_PEER="$<TARGET_FILE:Xcode>"
  COMPLETION_AGENT="$<TARGET_FILE:CompletionAgent>"
  SAMPLE_PROJECT="${PROJECT_SOURCE_DIR}/Peers/Xcode/SampleProject")
