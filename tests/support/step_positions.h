// Where steps stand in a script text, counted from the text itself: for the
// tests of step positions (script reader, engine).
#pragma once
#include <string>
#include <vector>

// The position of text[offset] as "offset:line:column".
inline std::string position_in(const std::string& text, size_t offset) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return std::to_string(offset) + ":" + std::to_string(line) + ":" + std::to_string(offset - line_start + 1);
}

// The positions of every "<exe" in text, in order.
inline std::vector<std::string> exe_positions(const std::string& text) {
  std::vector<std::string> positions;
  for (size_t at = text.find("<exe"); at != std::string::npos; at = text.find("<exe", at + 1)) {
    positions.push_back(position_in(text, at));
  }
  return positions;
}
