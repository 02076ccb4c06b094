// Fuzz target for the incremental parser and the encoder: the input is parsed
// in two portions (split where its first byte says), the result is encoded
// into a bounded buffer, and the open part is copied into a second document
// that parses on. Any overrun or broken invariant shows as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/xml_io.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

// Every element's subtree lies inside its parent's and within the table.
void check_table(const xml_io& doc) {
  for (uint16_t i = 0; i < doc.node_count(); ++i) {
    uint16_t parent = doc.parent_of(i);
    if (parent == XML_NO_PARENT) {
      check(i == 0);
      continue;
    }
    check(parent < i && doc.node_kind(parent) == XML_ELEMENT);
    check(i <= parent + doc.node_size(parent));
    if (doc.node_kind(i) == XML_ELEMENT) check(i + doc.node_size(i) <= parent + doc.node_size(parent));
  }
}

uint8_t parse(xml_io& doc) {
  uint8_t status = doc.parse();
  if (status == XML_TABLE_FULL) check(doc.node_count() == XML_MAX_NODES);
  return status;
}

void encode_bounded(const xml_io& doc, size_t capacity) {
  if (doc.node_count() == 0) return;
  std::unique_ptr<char[]> out(new char[capacity]);
  char* position = out.get();
  if (doc.encode(0, &position, out.get() + capacity)) check(position < out.get() + capacity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t split = data[0] % size;
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;
  if (split > length) split = length;

  std::vector<char> buffer(length + 1);
  auto doc = std::make_unique<xml_io>(buffer.data());
  memcpy(buffer.data(), text, split);
  buffer[split] = 0;
  uint8_t first = parse(*doc);
  check_table(*doc);

  if (first == XML_INCOMPLETE && doc->node_count() > 0 && doc->node_count() < XML_MAX_NODES) {
    // The open element moves to a scratch document, which reads the rest.
    std::vector<char> scratch(length + 1);
    auto moved = std::make_unique<xml_io>(scratch.data());
    uint16_t open = doc->open_element();
    if (open != XML_NO_PARENT && doc->copy_subtree(open, *moved, static_cast<uint32_t>(scratch.size()))) {
      size_t held = static_cast<size_t>(moved->scan_end() - scratch.data());
      size_t rest = length - split;
      if (held + rest < scratch.size()) {
        memcpy(moved->scan_end(), text + split, rest);
        moved->scan_end()[rest] = 0;
        parse(*moved);
        check_table(*moved);
        encode_bounded(*moved, 2 * length + 64);
      }
    }
  }

  memcpy(buffer.data() + split, text + split, length - split);
  buffer[length] = 0;
  parse(*doc);
  check_table(*doc);
  encode_bounded(*doc, 6 * length + 64);
  encode_bounded(*doc, length / 2 + 1);
  return 0;
}
