// A strict XML 1.0 well-formedness check for the fuzz targets, independent of
// the system's own parser: UTF-8 and the Char production, names, matching end
// tags, unique attributes, the five predefined entities and character
// references, comments, CDATA sections and processing instructions. A
// document type declaration is refused (the runner's scripts have none), so
// entities other than the predefined five are undeclared and refused too.
// Used by the whole-runner target to judge scripts, result documents, JUnit
// reports and (in its HTML form) trace pages.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct xml_check_element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // values as written, references kept
  std::vector<xml_check_element> children;                      // elements only; text is not kept
};

struct xml_check_result {
  bool is_well_formed = false;
  bool has_cdata = false;
  xml_check_element root;  // valid when well-formed
};

xml_check_result xml_check(const char* text, size_t length);
// The same for an HTML page written as XML: "<!DOCTYPE html>" first, the
// void elements (meta, br, ...) without an end tag, "]]>" plain text, and
// style and script elements raw text up to their end tag.
xml_check_result xml_check_html(const char* text, size_t length);

// NameStartChar and NameChar of XML 1.0, for code points.
bool xml_check_is_name_start(uint32_t c);
bool xml_check_is_name_char(uint32_t c);
