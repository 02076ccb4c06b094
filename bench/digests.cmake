# MD5, SHA-1, SHA-256 and RC4 throughput, beside OpenSSL's when it is found.
add_executable(digests_bench ${CMAKE_CURRENT_SOURCE_DIR}/digests_bench.cpp)
target_link_libraries(digests_bench PRIVATE foundation benchmark::benchmark)
if(TARGET OpenSSL::Crypto)
  target_link_libraries(digests_bench PRIVATE OpenSSL::Crypto)
  target_compile_definitions(digests_bench PRIVATE HAVE_OPENSSL=1)
endif()
