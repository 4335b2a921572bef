# Breaking a buffer into lines and applying line modifications, over buffers of up to 100,000 lines.
tarvix_benchmark(TextLinesBench SOURCES TextLinesBench.cpp DEPS EditorModel)
