// A parsed XML document over a buffer of its own, for the store's tests.
#pragma once
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/xml_io.h"

// The buffer holds the text plus room for what tests append (capacity).
struct text_doc {
  std::vector<char> buffer;
  std::unique_ptr<xml_io> doc;

  explicit text_doc(const std::string& text, size_t capacity = 0)
      : buffer(std::max(capacity, text.size() + 1), '\0'), doc(std::make_unique<xml_io>(buffer.data())) {
    memcpy(buffer.data(), text.data(), text.size());
  }
  uint8_t parse() { return doc->parse(); }
  // Writes text over the terminator at position and terminates it again.
  void put_at(size_t position, const std::string& text) {
    memcpy(buffer.data() + position, text.data(), text.size());
    buffer[position + text.size()] = 0;
  }
};
