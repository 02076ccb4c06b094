// A parsed XML document over a buffer of its own, for the store's tests.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/xml_io.h"

// Failure messages name a status.
inline void PrintTo(xml_status status, std::ostream* out) { *out << xml_status_name(status); }

// Appends text at the document's scan end, terminates it and parses on.
inline xml_status parse_on(xml_io& doc, const std::string& text) {
  memcpy(doc.scan_end(), text.data(), text.size());
  doc.scan_end()[text.size()] = 0;
  return doc.parse();
}

// The buffer holds the text plus room for what tests append (capacity).
struct text_doc {
  std::vector<char> buffer;
  std::unique_ptr<xml_io> doc;

  explicit text_doc(const std::string& text, size_t capacity = 0)
      : buffer(std::max(capacity, text.size() + 1), '\0'), doc(std::make_unique<xml_io>(buffer.data())) {
    memcpy(buffer.data(), text.data(), text.size());
  }
  xml_status parse() { return doc->parse(); }
  // Writes text over the terminator at position and terminates it again.
  void put_at(size_t position, const std::string& text) {
    memcpy(buffer.data() + position, text.data(), text.size());
    buffer[position + text.size()] = 0;
  }
};

// Every element's size covers exactly the entries whose parent chain reaches it.
inline void expect_sizes_consistent(const xml_io& doc) {
  for (uint16_t i = 0; i < doc.node_count(); ++i) {
    if (doc.node_kind(i) != XML_ELEMENT) continue;
    uint32_t end = i + 1u;
    while (end < doc.node_count()) {
      uint16_t a = doc.parent_of(static_cast<uint16_t>(end));
      while (a != XML_NO_PARENT && a > i) a = doc.parent_of(a);
      if (a != i) break;
      ++end;
    }
    EXPECT_EQ(doc.node_size(i), end - i - 1) << "entry " << i;
  }
}
