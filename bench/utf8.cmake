# Throughput of the incremental UTF-8 validator on a 16 MiB text message.
add_executable(utf8_bench ${CMAKE_CURRENT_SOURCE_DIR}/utf8_bench.cpp)
target_link_libraries(utf8_bench PRIVATE foundation benchmark::benchmark)
