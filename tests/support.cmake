# trace_print and ASSERT for unit tests that run without an engine, and a
# scripted GetRandom (its own object file, linked only where it is used).
add_library(trace_stub STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/trace_stub.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/support/random_stub.cpp)
