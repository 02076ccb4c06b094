# Unit tests of the websocket client: URI parser, frame encoding, client.
# The frame and client tests draw GetRandom values from trace_stub's queue.
unit_test(uri_test ${CMAKE_CURRENT_SOURCE_DIR}/uri_test.cpp LIBS websocket)
unit_test(frame_test ${CMAKE_CURRENT_SOURCE_DIR}/frame_test.cpp LIBS websocket trace_stub)
unit_test(websocket_client_test ${CMAKE_CURRENT_SOURCE_DIR}/websocket_client_test.cpp LIBS websocket trace_stub)
