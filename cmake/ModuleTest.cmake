# Test scripts of the module-test runner as CTest tests. Included by the
# runner's own build and by module_testConfig.cmake for other projects.
#
#   module_test_add_script(NAME name SCRIPT file...
#                          [WORKING_DIRECTORY dir] [WILL_FAIL]
#                          [OUT file] [JUNIT file] [RUNNER target])
#
# Registers the test NAME: the runner (the imported or local target
# module_test::module_test unless RUNNER names another) runs the scripts in
# order and writes the result document and a JUnit report with one test case
# per script, by default into <current binary dir>/module_test/<NAME>/ as
# result.xml and junit.xml. The runner is started in WORKING_DIRECTORY
# (default: the current source folder); relative script paths, and the
# paths of the scripts they include, are taken from there, and the scripts
# are named in the report as given. WILL_FAIL: the test passes when the run
# ends with a test error.
function(module_test_add_script)
  cmake_parse_arguments(PARSE_ARGV 0 MT "WILL_FAIL" "NAME;WORKING_DIRECTORY;OUT;JUNIT;RUNNER" "SCRIPT")
  if(MT_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "module_test_add_script: unexpected arguments: ${MT_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT MT_NAME OR NOT MT_SCRIPT)
    message(FATAL_ERROR "module_test_add_script: NAME and SCRIPT are required")
  endif()
  foreach(script IN LISTS MT_SCRIPT)
    # The runner's -in group ends at the first argument that begins with '-'.
    if(script MATCHES "^-")
      message(FATAL_ERROR "module_test_add_script: a script path may not begin with '-': ${script}")
    endif()
  endforeach()
  if(NOT MT_RUNNER)
    set(MT_RUNNER module_test::module_test)
  endif()
  if(NOT TARGET ${MT_RUNNER})
    message(FATAL_ERROR "module_test_add_script: no runner target ${MT_RUNNER} (find_package(module_test) first)")
  endif()
  if(NOT MT_WORKING_DIRECTORY)
    set(MT_WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  string(REGEX REPLACE "[^A-Za-z0-9_.-]" "_" folder "${MT_NAME}")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/module_test/${folder})
  if(NOT MT_OUT)
    set(MT_OUT ${dir}/result.xml)
  endif()
  if(NOT MT_JUNIT)
    set(MT_JUNIT ${dir}/junit.xml)
  endif()
  foreach(file ${MT_OUT} ${MT_JUNIT})
    get_filename_component(parent ${file} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
  endforeach()

  add_test(NAME ${MT_NAME}
           COMMAND $<TARGET_FILE:${MT_RUNNER}> -in ${MT_SCRIPT} -out ${MT_OUT} -junit ${MT_JUNIT}
           WORKING_DIRECTORY ${MT_WORKING_DIRECTORY})
  if(MT_WILL_FAIL)
    set_tests_properties(${MT_NAME} PROPERTIES WILL_FAIL TRUE)
  endif()
endfunction()
