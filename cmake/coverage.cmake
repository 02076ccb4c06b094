# The coverage target: gcovr over the counters the runs left in the build
# folder, an HTML report per file and line, and a summary of the code under
# test on the terminal.
find_program(GCOVR_EXECUTABLE gcovr)
set(COVERAGE_DIR ${CMAKE_BINARY_DIR}/coverage)
set(COVERAGE_CODE_FILTERS --filter ${CMAKE_SOURCE_DIR}/websocket/ --filter ${CMAKE_SOURCE_DIR}/msg_store/
                          --filter ${CMAKE_SOURCE_DIR}/foundation/)
if(GCOVR_EXECUTABLE)
  add_custom_target(coverage
    COMMAND ${CMAKE_COMMAND} -E make_directory ${COVERAGE_DIR}
    COMMAND ${GCOVR_EXECUTABLE} --root ${CMAKE_SOURCE_DIR} --object-directory ${CMAKE_BINARY_DIR}
            ${COVERAGE_CODE_FILTERS} --filter ${CMAKE_SOURCE_DIR}/doubles/ --filter ${CMAKE_SOURCE_DIR}/engine/
            --filter ${CMAKE_SOURCE_DIR}/reports/
            --html-details ${COVERAGE_DIR}/index.html
    COMMAND ${GCOVR_EXECUTABLE} --root ${CMAKE_SOURCE_DIR} --object-directory ${CMAKE_BINARY_DIR}
            ${COVERAGE_CODE_FILTERS}
    COMMAND ${CMAKE_COMMAND} -E echo "Report: ${COVERAGE_DIR}/index.html"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    VERBATIM)
else()
  add_custom_target(coverage
    COMMAND ${CMAKE_COMMAND} -E echo "gcovr not found: install it (apt-get install gcovr) and configure again"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
