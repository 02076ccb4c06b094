find_program(GDB gdb)
if(NOT GDB)
  set(GDB "")
endif()
add_test(NAME cli/debug_option
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/debug_option.sh $<TARGET_FILE:module_test>
                 ${CMAKE_CURRENT_BINARY_DIR}/debug_option ${GDB})
