unit_test(test_engine_test ${CMAKE_CURRENT_SOURCE_DIR}/test_engine_test.cpp LIBS test_engine foundation)
unit_test(test_object_test ${CMAKE_CURRENT_SOURCE_DIR}/test_object_test.cpp LIBS test_engine foundation)
unit_test(debug_test ${CMAKE_CURRENT_SOURCE_DIR}/debug_test.cpp LIBS test_engine foundation)
