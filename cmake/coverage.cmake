# The coverage target: gcovr over the counters the runs left in the build
# folder, an HTML report per file and line, and a summary of the code under
# test on the terminal.
find_program(GCOVR_EXECUTABLE gcovr)
add_custom_target(coverage
  COMMAND ${CMAKE_COMMAND} -DGCOVR=${GCOVR_EXECUTABLE} -DROOT=${CMAKE_SOURCE_DIR} -DOBJECTS=${CMAKE_BINARY_DIR}
          -DOUT=${CMAKE_BINARY_DIR}/coverage "-DDETAIL=${MODULE_TEST_COVERAGE_CODE};doubles;engine;reports"
          "-DSUMMARY=${MODULE_TEST_COVERAGE_CODE}" -P ${CMAKE_CURRENT_LIST_DIR}/coverage_report.cmake
  VERBATIM)
