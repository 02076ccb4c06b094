# Installs the runner's build into a folder, configures the consumer project
# against that install and runs its tests.
#   cmake -DBUILD=dir -DSOURCE=dir -DWORK=dir [-DXMLLINT=path] [-DSCHEMA=file] -P check.cmake
file(REMOVE_RECURSE ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " line "${ARGN}")
    message(FATAL_ERROR "${line} failed (${status}):\n${out}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix)
foreach(installed bin/module_test lib/cmake/module_test/module_testConfig.cmake
        lib/cmake/module_test/ModuleTest.cmake lib/cmake/module_test/module_testTargets.cmake)
  if(NOT EXISTS ${WORK}/prefix/${installed})
    message(FATAL_ERROR "the install lacks ${installed}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -DCMAKE_PREFIX_PATH=${WORK}/prefix)
run(${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/build --output-on-failure --no-tests=error)

# The tests ran the installed runner, and each left its report.
file(READ ${WORK}/build/CTestTestfile.cmake tests)
string(FIND "${tests}" "${WORK}/prefix/bin/module_test" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the consumer's tests do not run the installed runner:\n${tests}")
endif()
foreach(report module_test/passes/junit.xml module_test/fails/junit.xml from_folder.xml)
  if(NOT EXISTS ${WORK}/build/${report})
    message(FATAL_ERROR "no JUnit report ${report}")
  endif()
  if(XMLLINT)
    run(${XMLLINT} --noout --schema ${SCHEMA} ${WORK}/build/${report})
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
