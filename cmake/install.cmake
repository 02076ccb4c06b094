# cmake --install: the runner, its stylesheet where the project has one, and
# a package configuration so that other projects can find_package(module_test)
# and register their scripts with module_test_add_script().
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MODULE_TEST_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/module_test)
install(TARGETS module_test EXPORT module_testTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT module_testTargets NAMESPACE module_test:: DESTINATION ${MODULE_TEST_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/module_testConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/module_testConfig.cmake
                              INSTALL_DESTINATION ${MODULE_TEST_PACKAGE_DIR})
install(FILES ${CMAKE_BINARY_DIR}/module_testConfig.cmake ${CMAKE_CURRENT_LIST_DIR}/ModuleTest.cmake
        DESTINATION ${MODULE_TEST_PACKAGE_DIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/test.xsl)
  install(FILES ${PROJECT_SOURCE_DIR}/test.xsl DESTINATION ${CMAKE_INSTALL_DATADIR}/module_test)
endif()
