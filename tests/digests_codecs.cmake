# Digests, RC4 and text codecs; OpenSSL, when found, is the second opinion
# of the digest and RC4 tests.
unit_test(digests_test ${CMAKE_CURRENT_SOURCE_DIR}/digests_test.cpp LIBS foundation)
if(TARGET OpenSSL::Crypto)
  target_link_libraries(digests_test PRIVATE OpenSSL::Crypto)
  target_compile_definitions(digests_test PRIVATE HAVE_OPENSSL=1)
endif()

unit_test(codecs_test ${CMAKE_CURRENT_SOURCE_DIR}/codecs_test.cpp LIBS foundation)

unit_test(step_data_test ${CMAKE_CURRENT_SOURCE_DIR}/step_data_test.cpp LIBS test_engine foundation)
