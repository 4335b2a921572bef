# Laying out and painting the expanded suggestion card offscreen for 1, 50 and 1,000 lines.
tarvix_benchmark(SuggestionWidgetBench SOURCES SuggestionWidgetBench.cpp
                 DEPS SuggestionWidget SuggestionWidgetViews Foundation Qt6::Widgets)
