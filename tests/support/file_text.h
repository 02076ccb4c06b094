// What the engine's tests read back from the files a run wrote: a whole
// file, and the steps section of a result document.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

// The bytes of the file at path; "" when it cannot be read.
inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The steps section of a result document without its surrounding tags.
inline std::string steps_section_of(const std::string& document) {
  size_t begin = document.find("<steps>\n");
  size_t end = document.find("</steps>\n");
  if (begin == std::string::npos || end == std::string::npos) return "(no steps section)";
  return document.substr(begin + 8, end - begin - 8);
}
