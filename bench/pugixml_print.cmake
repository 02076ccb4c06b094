# pugixml's parse-and-print of a script, the anchor of engine_scale.py.
if(TARGET PkgConfig::PUGIXML)
  add_executable(pugixml_print ${CMAKE_CURRENT_SOURCE_DIR}/pugixml_print.cpp)
  target_link_libraries(pugixml_print PRIVATE PkgConfig::PUGIXML)
endif()
