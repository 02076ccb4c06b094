unit_test(msg_store_test ${CMAKE_CURRENT_SOURCE_DIR}/msg_store_test.cpp LIBS msg_store)
unit_test(fcgi_doubles_test ${CMAKE_CURRENT_SOURCE_DIR}/fcgi_doubles_test.cpp LIBS test_doubles)
unit_test(listener_doubles_test ${CMAKE_CURRENT_SOURCE_DIR}/listener_doubles_test.cpp LIBS test_doubles)
