# The examples a user runs first must keep working: each runs to status 0 with
# a well-formed result document.
file(GLOB EXAMPLES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.xml)
foreach(example ${EXAMPLES})
  get_filename_component(name ${example} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/example_${name}.xml)
  add_test(NAME example/${name}
           COMMAND sh -c "\"$1\" -in \"$2\" -out \"$3\" > /dev/null && \"$4\" --noout \"$3\""
                   sh $<TARGET_FILE:module_test> ${example} ${out} ${XMLLINT}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endforeach()
