# Ordered tree: puts, finds and removes of 100000 names in several orders.
add_executable(btree_bench ${CMAKE_CURRENT_SOURCE_DIR}/btree_bench.cpp)
target_link_libraries(btree_bench PRIVATE foundation benchmark::benchmark)
