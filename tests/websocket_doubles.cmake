unit_test(socket_doubles_test ${CMAKE_CURRENT_SOURCE_DIR}/socket_doubles_test.cpp LIBS test_doubles)
