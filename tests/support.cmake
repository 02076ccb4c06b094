# trace_print and ASSERT for unit tests that run without an engine.
add_library(trace_stub STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/trace_stub.cpp)
