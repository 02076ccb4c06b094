# cmake --install: the runner, its stylesheet and script schema beside it, and
# a package configuration so that other projects can find_package(module_test)
# and register their scripts with module_test_add_script().
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MODULE_TEST_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/module_test)
install(TARGETS module_test EXPORT module_testTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT module_testTargets NAMESPACE module_test:: DESTINATION ${MODULE_TEST_PACKAGE_DIR})
# A coverage build also installs what projects need for a coverage report of
# their own scripts: the report script and the .gcno files of the code under
# test, laid out as below the build folder. The package knows how deep that
# folder is, so that its runs' counters land in the project's build folder
# instead (GCOV_PREFIX_STRIP), and where the sources are.
set(MODULE_TEST_PACKAGE_COVERAGE OFF)
if(MODULE_TEST_COVERAGE)
  set(MODULE_TEST_PACKAGE_COVERAGE ON)
  get_filename_component(build_path ${CMAKE_BINARY_DIR} REALPATH)
  string(REGEX REPLACE "^/+" "" build_path "${build_path}")
  string(REPLACE "/" ";" build_path "${build_path}")
  list(LENGTH build_path MODULE_TEST_PACKAGE_COVERAGE_STRIP)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/coverage_report.cmake DESTINATION ${MODULE_TEST_PACKAGE_DIR})
  foreach(folder ${MODULE_TEST_COVERAGE_CODE})
    install(DIRECTORY ${CMAKE_BINARY_DIR}/${folder} DESTINATION ${MODULE_TEST_PACKAGE_DIR}/coverage
            FILES_MATCHING PATTERN "*.gcno")
  endforeach()
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/module_testConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/module_testConfig.cmake
                              INSTALL_DESTINATION ${MODULE_TEST_PACKAGE_DIR})
install(FILES ${CMAKE_BINARY_DIR}/module_testConfig.cmake ${CMAKE_CURRENT_LIST_DIR}/ModuleTest.cmake
        DESTINATION ${MODULE_TEST_PACKAGE_DIR})
# Beside the runner, where the trace page's users look for it.
install(FILES ${PROJECT_SOURCE_DIR}/engine/test.xsl DESTINATION ${CMAKE_INSTALL_BINDIR})
# The schema of the scripts, for editors and xmllint, beside it too.
install(FILES ${CMAKE_BINARY_DIR}/module_test.xsd DESTINATION ${CMAKE_INSTALL_BINDIR})
