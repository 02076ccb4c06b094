# Step loop, read-on and result document throughput of the engine.
add_executable(engine_bench ${CMAKE_CURRENT_SOURCE_DIR}/engine_bench.cpp)
target_link_libraries(engine_bench PRIVATE engine benchmark::benchmark)
host_hooks(engine_bench TRACE engine)
