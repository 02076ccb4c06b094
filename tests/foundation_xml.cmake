# The ordered object tree and the XML store, parser and encoder.
unit_test(btree_test ${CMAKE_CURRENT_SOURCE_DIR}/btree_test.cpp LIBS foundation trace_stub)
unit_test(xml_io_test ${CMAKE_CURRENT_SOURCE_DIR}/xml_io_test.cpp LIBS foundation trace_stub)
unit_test(xml_encode_test ${CMAKE_CURRENT_SOURCE_DIR}/xml_encode_test.cpp LIBS foundation trace_stub)
