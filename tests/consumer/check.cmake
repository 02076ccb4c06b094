# Installs the runner's build into a folder, configures the consumer project
# against that install and runs its tests.
#   cmake -DBUILD=dir -DSOURCE=dir -DWORK=dir -DREADME=file [-DXMLLINT=path] [-DSCHEMA=file] [-DCOVERAGE=ON]
#         -P check.cmake
# COVERAGE: BUILD was built with MODULE_TEST_COVERAGE.
file(REMOVE_RECURSE ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " line "${ARGN}")
    message(FATAL_ERROR "${line} failed (${status}):\n${out}")
  endif()
endfunction()

# The README shows the consumer's registration as it is.
file(READ ${README} readme)
file(READ ${SOURCE}/CMakeLists.txt consumer)
string(REGEX MATCH "# README begin\n(.*)# README end\n" block "${consumer}")
string(REPLACE "\n" "\n    " indented "    ${CMAKE_MATCH_1}")
string(REGEX REPLACE "    $" "" indented "${indented}")
string(FIND "${readme}" "\n\n${indented}\n" at)
if(NOT block OR at EQUAL -1)
  message(FATAL_ERROR "the README does not show the consumer's registration as it is:\n${indented}")
endif()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix)
foreach(installed bin/module_test bin/module_test.xsd lib/cmake/module_test/module_testConfig.cmake
        lib/cmake/module_test/ModuleTest.cmake lib/cmake/module_test/module_testTargets.cmake)
  if(NOT EXISTS ${WORK}/prefix/${installed})
    message(FATAL_ERROR "the install lacks ${installed}")
  endif()
endforeach()

# A script that is not where the working folder says stops the configure,
# naming the path looked for.
file(WRITE ${WORK}/misplaced/CMakeLists.txt "cmake_minimum_required(VERSION 3.16)
project(misplaced NONE)
find_package(module_test REQUIRED)
enable_testing()
module_test_add_script(NAME bad_peer SCRIPT scripts/bad_peer.xml WILL_FAIL WORKING_DIRECTORY ${SOURCE}/scripts)
")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/misplaced -B ${WORK}/misplaced/build -DCMAKE_PREFIX_PATH=${WORK}/prefix
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(FIND "${out}" "no script" said)
string(FIND "${out}" "\n    ${SOURCE}/scripts/scripts/bad_peer.xml\n" at)
if(status EQUAL 0 OR said EQUAL -1 OR at EQUAL -1)
  message(FATAL_ERROR "a misplaced script did not stop the configure with its path (status ${status}):\n${out}")
endif()

# A coverage report needs a runner built with coverage.
if(NOT COVERAGE)
  file(WRITE ${WORK}/no_coverage/CMakeLists.txt "cmake_minimum_required(VERSION 3.16)
project(no_coverage NONE)
find_package(module_test REQUIRED)
module_test_coverage()
")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/no_coverage -B ${WORK}/no_coverage/build
                          -DCMAKE_PREFIX_PATH=${WORK}/prefix
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(FIND "${out}" "the installed runner was built without" said)
  if(status EQUAL 0 OR said EQUAL -1)
    message(FATAL_ERROR "module_test_coverage() of a runner without coverage did not stop the configure:\n${out}")
  endif()
endif()

run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -DCMAKE_PREFIX_PATH=${WORK}/prefix)
file(REMOVE ${WORK}/build/gone.xml)
run(${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/build --output-on-failure --no-tests=error
    -E "^(not_a_step_failure|update|check_fails)/")
# A test registered with UPDATE fails and leaves the script's .new beside it,
# the script as it was.
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/build --no-tests=error -R "^update/changed$"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(READ ${WORK}/build/changed.xml changed)
string(REPLACE "127.0.0.1:80\"" "127.0.0.1:81\"" accepted "${changed}")
if(status EQUAL 0 OR NOT EXISTS ${WORK}/build/changed.xml.new OR changed STREQUAL accepted)
  message(FATAL_ERROR "the test registered with UPDATE passed or wrote no .new (status ${status}):\n${out}")
endif()
file(READ ${WORK}/build/changed.xml.new new)
if(NOT new STREQUAL accepted)
  message(FATAL_ERROR "changed.xml.new is not the script with the call that came:\n${new}")
endif()
# A script with a typo fails its check, and its run is not started.
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/build --no-tests=error -R "^check_fails/typo"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX MATCH "check_fails/typo/check \\.+\\*\\*\\*Failed" check_failed "${out}")
string(REGEX MATCH "check_fails/typo \\.+\\*\\*\\*Not Run" run_skipped "${out}")
if(status EQUAL 0 OR NOT check_failed OR NOT run_skipped)
  message(FATAL_ERROR "the check of a script with a typo did not fail before its run:\n${out}")
endif()
# The installed schema takes the scripts the runner plays.
if(XMLLINT)
  run(${XMLLINT} --noout --schema ${WORK}/prefix/bin/module_test.xsd ${SOURCE}/scripts/session.xml)
endif()
# Each expected failure whose run did not end at a failed step fails.
foreach(name script_gone include_missing cut_off passes)
  execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/build --no-tests=error -R "^not_a_step_failure/${name}$"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0)
    message(FATAL_ERROR "the expected failure not_a_step_failure/${name} passed:\n${out}")
  endif()
endforeach()

# The tests ran the installed runner, and each left its report.
file(READ ${WORK}/build/CTestTestfile.cmake tests)
string(FIND "${tests}" "${WORK}/prefix/bin/module_test" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the consumer's tests do not run the installed runner:\n${tests}")
endif()
foreach(report module_test/session/junit.xml module_test/bad_peer/junit.xml module_test/passes/junit.xml
        module_test/fails/junit.xml from_folder.xml)
  if(NOT EXISTS ${WORK}/build/${report})
    message(FATAL_ERROR "no JUnit report ${report}")
  endif()
  if(XMLLINT)
    run(${XMLLINT} --noout --schema ${SCHEMA} ${WORK}/build/${report})
  endif()
endforeach()
# Three tests add their interface coverage to one file, the failing one too.
set(interfaces ${WORK}/build/interfaces.xml)
if(XMLLINT)
  run(${XMLLINT} --noout ${interfaces})
endif()
file(READ ${interfaces} coverage)
foreach(fragment "<interface-coverage runs=\"3\">" "<call name=\"GetRandom\" count=\"4\"/>"
        "<event name=\"SocketConnectComplete\" count=\"1\"/>" "<call name=\"PutS\" count=\"0\"/>")
  string(FIND "${coverage}" "${fragment}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the consumer's interface coverage lacks ${fragment}:\n${coverage}")
  endif()
endforeach()

file(READ ${WORK}/build/module_test/fails/junit.xml fails)
foreach(fragment "tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\"" "name=\"scripts/fails.xml\""
        "<failure message=\"scripts/fails.xml:5:5: error: obj not found\"")
  string(FIND "${fails}" "${fragment}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the report of the failing run lacks ${fragment}:\n${fails}")
  endif()
endforeach()

# The runner's counters of the consumer's runs are in the consumer's build
# folder, and its coverage target reports them: the client's file with its
# reached lines and a percentage, and the HTML report.
if(COVERAGE)
  file(GLOB_RECURSE counters ${WORK}/build/module_test_coverage/counters/*websocket_client.cpp.gcda)
  if(NOT counters)
    message(FATAL_ERROR "the consumer's runs left no counters of the client in its build folder")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build --target coverage
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0 OR NOT out MATCHES "\nwebsocket/websocket_client\\.cpp +[0-9]+ +[1-9][0-9]* +[1-9][0-9]*%"
     OR NOT EXISTS ${WORK}/build/module_test_coverage/report/index.html)
    message(FATAL_ERROR "the consumer's coverage target gave no report of the client (${status}):\n${out}")
  endif()
endif()
