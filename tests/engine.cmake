unit_test(test_engine_test ${CMAKE_CURRENT_SOURCE_DIR}/test_engine_test.cpp LIBS test_engine foundation)
unit_test(test_object_test ${CMAKE_CURRENT_SOURCE_DIR}/test_object_test.cpp LIBS test_engine foundation)
unit_test(debug_test ${CMAKE_CURRENT_SOURCE_DIR}/debug_test.cpp LIBS test_engine foundation)
foreach(t test_engine_test test_object_test debug_test)
  target_compile_definitions(${t} PRIVATE XMLLINT="${XMLLINT}")
endforeach()

# Scripts far larger than the script buffer, generated at test time: every
# step must run and be echoed, and the document must be well-formed.
add_test(NAME script/engine/generated_websocket_session
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/gen_script.py check $<TARGET_FILE:module_test>
                 ${XMLLINT} ${CMAKE_CURRENT_BINARY_DIR}/generated_websocket websocket 40000)
add_test(NAME script/engine/generated_long_texts
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/gen_script.py check $<TARGET_FILE:module_test>
                 ${XMLLINT} ${CMAKE_CURRENT_BINARY_DIR}/generated_long_texts watch 1000 3000)
