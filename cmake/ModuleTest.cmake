# Test scripts of the module-test runner as CTest tests. Included by the
# runner's own build and by module_testConfig.cmake for other projects.
#
#   module_test_add_script(NAME name SCRIPT file...
#                          [WORKING_DIRECTORY dir] [WILL_FAIL | UPDATE] [CHECK]
#                          [OUT file] [JUNIT file] [COVERAGE file] [RUNNER target])
#   module_test_coverage([TARGET name])  (below)
#
# Registers the test NAME: the runner (the imported or local target
# module_test::module_test unless RUNNER names another) runs the scripts in
# order and writes the result document and a JUnit report with one test case
# per script, by default into <current binary dir>/module_test/<NAME>/ as
# result.xml and junit.xml. The runner is started in WORKING_DIRECTORY
# (default: the current source folder; a relative one is taken from there);
# relative script paths, and the paths of the scripts they include, are
# taken from there, and the scripts are named in the report as given. Each
# script must exist when the test is registered, or the configure stops
# with the path it looked for. COVERAGE: the run adds the events and calls
# of the doubles it exercised to that interface coverage file (-coverage);
# tests that name one file add up in it, also when ctest runs them at once.
#
# WILL_FAIL: the test passes only when the run ends with a test error at a
# step of the scripts, that is with one of the causes "check failed",
# "check missed", "chk failed" (an assertion the script did not expect) or
# "obj not found". Any other end fails it: the scripts pass, a script or an
# included one does not open or read, its text is not a well-formed test,
# a step is malformed or beyond the runner's limits, the result document
# cannot be written, the run is stopped, the runner crashes. The runner's
# "Error: " lines on standard output decide, through the test's
# PASS_REGULAR_EXPRESSION and FAIL_REGULAR_EXPRESSION; CTest's WILL_FAIL
# property is not set, as it would take every failure for the expected one.
#
# UPDATE (for local use, when the code under test changed on purpose): the
# runner runs with -update, so each script whose calls changed in their
# arguments or data gets SCRIPT.new beside it (an included one's too), to
# review with diff -u and accept with mv. The test still fails whenever a
# step was updated, so it cannot pass in CI by this. Setting the variable
# MODULE_TEST_UPDATE to a true value before the calls does the same for
# every script registered without WILL_FAIL.
#
# CHECK: the test NAME/check runs "module_test -check" on the scripts first,
# in the same folder, and fails on any error or warning it reports (an
# event tag with a typo, an attribute no double reads, ...); the run
# NAME waits for it and is not run when it fails.
function(module_test_add_script)
  cmake_parse_arguments(PARSE_ARGV 0 MT "WILL_FAIL;UPDATE;CHECK" "NAME;WORKING_DIRECTORY;OUT;JUNIT;COVERAGE;RUNNER" "SCRIPT")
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
  if(MT_WILL_FAIL AND MT_UPDATE)
    message(FATAL_ERROR "module_test_add_script(NAME ${MT_NAME}): WILL_FAIL and UPDATE exclude each other: "
                        "the update would take the failure a WILL_FAIL script expects for a changed call")
  endif()
  set(update "")
  if(MT_UPDATE OR (MODULE_TEST_UPDATE AND NOT MT_WILL_FAIL))
    set(update -update)
  endif()
  if(NOT MT_RUNNER)
    set(MT_RUNNER module_test::module_test)
  endif()
  if(NOT TARGET ${MT_RUNNER})
    message(FATAL_ERROR "module_test_add_script: no runner target ${MT_RUNNER} (find_package(module_test) first)")
  endif()
  if(NOT MT_WORKING_DIRECTORY)
    set(MT_WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_filename_component(MT_WORKING_DIRECTORY "${MT_WORKING_DIRECTORY}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(script IN LISTS MT_SCRIPT)
    if(script MATCHES "\\$<")
      continue()  # known only at build time
    endif()
    get_filename_component(path "${script}" ABSOLUTE BASE_DIR ${MT_WORKING_DIRECTORY})
    if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
      # Indented lines keep the paths whole in CMake's message.
      message(FATAL_ERROR "module_test_add_script(NAME ${MT_NAME}): no script\n  ${path}\n"
                          "Relative script paths are taken from WORKING_DIRECTORY\n  ${MT_WORKING_DIRECTORY}")
    endif()
  endforeach()
  string(REGEX REPLACE "[^A-Za-z0-9_.-]" "_" folder "${MT_NAME}")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/module_test/${folder})
  if(NOT MT_OUT)
    set(MT_OUT ${dir}/result.xml)
  endif()
  if(NOT MT_JUNIT)
    set(MT_JUNIT ${dir}/junit.xml)
  endif()
  set(coverage "")
  if(MT_COVERAGE)
    get_filename_component(MT_COVERAGE "${MT_COVERAGE}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
    set(coverage -coverage ${MT_COVERAGE})
  endif()
  foreach(file ${MT_OUT} ${MT_JUNIT} ${MT_COVERAGE})
    get_filename_component(parent ${file} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
  endforeach()

  add_test(NAME ${MT_NAME}
           COMMAND $<TARGET_FILE:${MT_RUNNER}> -in ${MT_SCRIPT} -out ${MT_OUT} -junit ${MT_JUNIT} ${coverage} ${update}
           WORKING_DIRECTORY ${MT_WORKING_DIRECTORY})
  # A runner installed with coverage writes its counters into this build
  # folder, where module_test_coverage() reports them.
  if(module_test_COVERAGE AND MT_RUNNER STREQUAL "module_test::module_test")
    set_tests_properties(${MT_NAME} PROPERTIES ENVIRONMENT
                         "GCOV_PREFIX=${CMAKE_BINARY_DIR}/module_test_coverage/counters;GCOV_PREFIX_STRIP=${module_test_COVERAGE_STRIP}")
  endif()
  if(MT_WILL_FAIL)
    # Standard output ends with "Error: " and the cause of a test error;
    # with a pass expression CTest no longer looks at the exit status. A
    # second "Error: " line is a result document that failed as well.
    set_tests_properties(${MT_NAME} PROPERTIES
                         PASS_REGULAR_EXPRESSION "\nError: (check failed|check missed|chk failed|obj not found)\n"
                         FAIL_REGULAR_EXPRESSION "\nError: .*\nError: ")
  endif()
  if(MT_CHECK)
    add_test(NAME ${MT_NAME}/check COMMAND $<TARGET_FILE:${MT_RUNNER}> -check ${MT_SCRIPT}
             WORKING_DIRECTORY ${MT_WORKING_DIRECTORY})
    set_tests_properties(${MT_NAME}/check PROPERTIES FAIL_REGULAR_EXPRESSION ": (error|warning): "
                         FIXTURES_SETUP module_test_check/${MT_NAME})
    set_tests_properties(${MT_NAME} PROPERTIES FIXTURES_REQUIRED module_test_check/${MT_NAME})
  endif()
endfunction()

#   module_test_coverage([TARGET name])
#
# For a runner installed from a build with MODULE_TEST_COVERAGE: the build
# target TARGET (default: coverage) reports what the scripts registered with
# module_test_add_script reached in the code under test, from the counters
# their runs left in <top binary dir>/module_test_coverage/counters: an HTML
# report per file and line in <top binary dir>/module_test_coverage/report/
# and a summary on the terminal. Counters add up over runs; delete the
# counters folder to start afresh. The report reads the sources of the
# checkout the runner was built from. Needs gcovr (apt-get install gcovr).
function(module_test_coverage)
  cmake_parse_arguments(PARSE_ARGV 0 MT "" "TARGET" "")
  if(MT_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "module_test_coverage: unexpected arguments: ${MT_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT module_test_COVERAGE)
    message(FATAL_ERROR "module_test_coverage: the installed runner was built without MODULE_TEST_COVERAGE")
  endif()
  if(NOT MT_TARGET)
    set(MT_TARGET coverage)
  endif()
  find_program(MODULE_TEST_GCOVR gcovr)
  set(dir ${CMAKE_BINARY_DIR}/module_test_coverage)
  add_custom_target(${MT_TARGET}
    COMMAND ${CMAKE_COMMAND} -DGCOVR=${MODULE_TEST_GCOVR} -DROOT=${module_test_COVERAGE_SOURCE_DIR}
            -DOBJECTS=${dir}/counters -DCOPY=${module_test_COVERAGE_GCNO} -DOUT=${dir}/report
            "-DDETAIL=${module_test_COVERAGE_CODE}" "-DSUMMARY=${module_test_COVERAGE_CODE}"
            -P ${module_test_COVERAGE_REPORT}
    VERBATIM)
endfunction()
