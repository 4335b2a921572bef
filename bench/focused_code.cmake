# The focused code of an Objective-C file beside the bare tree-sitter parse of the same text, over
# files of 1,000 to 100,000 lines.
tarvix_benchmark(FocusedCodeBench SOURCES FocusedCodeBench.cpp DEPS ObjectiveCFocusedCodeFinder FocusedCodeFinderTesting)
