# XML parse throughput, beside pugixml's in-place parse when it is installed.
add_executable(xml_parse_bench ${CMAKE_CURRENT_SOURCE_DIR}/xml_parse_bench.cpp)
target_link_libraries(xml_parse_bench PRIVATE foundation benchmark::benchmark)
host_hooks(xml_parse_bench TRACE own)
if(TARGET PkgConfig::PUGIXML)
  target_link_libraries(xml_parse_bench PRIVATE PkgConfig::PUGIXML)
  target_compile_definitions(xml_parse_bench PRIVATE HAVE_PUGIXML)
endif()
