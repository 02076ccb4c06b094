# cmake --install: the runner, its stylesheet and script schema beside it, and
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
# Beside the runner, where the trace page's users look for it.
install(FILES ${PROJECT_SOURCE_DIR}/engine/test.xsl DESTINATION ${CMAKE_INSTALL_BINDIR})
# The schema of the scripts, for editors and xmllint, beside it too.
install(FILES ${CMAKE_BINARY_DIR}/module_test.xsd DESTINATION ${CMAKE_INSTALL_BINDIR})
