#include <cstring>

#include "foundation/xml_io.h"

namespace {

// Entity written for each byte that needs one; a zero byte ends the text.
struct escape_table {
  const char* entity[256] = {};
  uint8_t length[256] = {};
  constexpr escape_table() {
    set('\n', "&#xA;", 5);
    set('\r', "&#xD;", 5);
    set('"', "&quot;", 6);
    set('&', "&amp;", 5);
    set('\'', "&apos;", 6);
    set('<', "&lt;", 4);
    set('>', "&gt;", 4);
    set('\0', "", 0);
  }
  constexpr void set(char c, const char* text, uint8_t n) {
    entity[static_cast<unsigned char>(c)] = text;
    length[static_cast<unsigned char>(c)] = n;
  }
};
constexpr escape_table ESCAPES;

// Output cursor; with an end it checks before every write and never writes
// at or beyond it.
struct xml_writer {
  char* p;
  const char* end;  // null: unbounded

  bool fits(size_t n) const { return !end || n <= static_cast<size_t>(end - p); }
  bool put(const char* text, size_t n) {
    if (!fits(n)) return false;
    memcpy(p, text, n);
    p += n;
    return true;
  }
  bool put(const char* text) { return put(text, strlen(text)); }
};

bool put_escaped(xml_writer& out, const char* text, uint32_t n) {
  const char* stop = text + n;
  while (text < stop) {
    const char* run = text;
    while (text < stop && !ESCAPES.entity[static_cast<unsigned char>(*text)]) ++text;
    if (!out.put(run, static_cast<size_t>(text - run))) return false;
    if (text == stop || *text == 0) return true;
    unsigned char c = static_cast<unsigned char>(*text++);
    if (!out.put(ESCAPES.entity[c], ESCAPES.length[c])) return false;
  }
  return true;
}

bool encode_node(const xml_io& doc, uint16_t i, xml_writer& out);

// An attribute with an empty name is dropped together with its value. A name
// that is not followed by its value gets an empty one, so the output stays XML.
bool encode_attribute(const xml_io& doc, uint16_t i, xml_writer& out) {
  if (doc.node_length(i) == 0) return true;
  if (!out.put(" ", 1) || !out.put(doc.node_text(i)) || !out.put("=", 1)) return false;
  uint16_t value = static_cast<uint16_t>(i + 1);
  if (value < doc.node_count() && doc.node_kind(value) == XML_ATTR_VALUE && doc.parent_of(value) == doc.parent_of(i)) {
    return encode_node(doc, value, out);
  }
  return out.put("\"\"", 2);
}

uint32_t subtree_end(const xml_io& doc, uint16_t element) {
  uint32_t end = element + doc.node_size(element) + 1u;
  return end < doc.node_count() ? end : doc.node_count();
}

uint32_t next_entry(const xml_io& doc, uint32_t j) {
  uint16_t i = static_cast<uint16_t>(j);
  return j + (doc.node_kind(i) == XML_ELEMENT ? doc.node_size(i) : 0) + 1u;
}

bool encode_element(const xml_io& doc, uint16_t i, xml_writer& out) {
  const char* name = doc.node_text(i);
  if (!out.put("<", 1) || !out.put(name)) return false;
  uint32_t end = subtree_end(doc, i);
  bool has_content = false;
  for (uint32_t j = i + 1u; j < end; j = next_entry(doc, j)) {
    uint8_t kind = doc.node_kind(static_cast<uint16_t>(j));
    if (kind == XML_ATTR_NAME) {
      if (!encode_attribute(doc, static_cast<uint16_t>(j), out)) return false;
    } else if (kind != XML_ATTR_VALUE) {
      has_content = true;
    }
  }
  if (!has_content) return out.put("/>", 2);
  if (!out.put(">", 1)) return false;
  for (uint32_t j = i + 1u; j < end; j = next_entry(doc, j)) {
    uint8_t kind = doc.node_kind(static_cast<uint16_t>(j));
    if ((kind == XML_ELEMENT || kind == XML_TEXT) && !encode_node(doc, static_cast<uint16_t>(j), out)) return false;
  }
  return out.put("</", 2) && out.put(name) && out.put(">", 1);
}

bool encode_node(const xml_io& doc, uint16_t i, xml_writer& out) {
  switch (doc.node_kind(i)) {
    case XML_ELEMENT:
      return encode_element(doc, i, out);
    case XML_ATTR_NAME:
      return encode_attribute(doc, i, out);
    case XML_ATTR_VALUE:
      return out.put("\"", 1) && put_escaped(out, doc.node_text(i), doc.node_length(i)) && out.put("\"", 1);
    default:
      // Character data goes out as it came in: not escaped, CDATA unwrapped.
      return out.put(doc.node_text(i), doc.node_length(i));
  }
}

bool encode_at(const xml_io& doc, uint16_t node, char** position, const char* end) {
  if (node >= doc.node_count()) return true;
  xml_writer out{*position, end};
  if (!encode_node(doc, node, out)) return false;
  // An element's text is followed by a zero byte that the position skips.
  if (doc.node_kind(node) == XML_ELEMENT) {
    if (!out.fits(1)) return false;
    *out.p = 0;
  }
  *position = out.p;
  return true;
}

}  // namespace

void xml_io::encode(uint16_t node, char** position) const { encode_at(*this, node, position, nullptr); }

bool xml_io::encode(uint16_t node, char** position, const char* end) const {
  return encode_at(*this, node, position, end);
}

uint32_t xml_escape(const char* text, uint32_t n, char* out) {
  xml_writer writer{out, nullptr};
  put_escaped(writer, text, n);
  return static_cast<uint32_t>(writer.p - out);
}

bool xml_io::copy_subtree(uint16_t node, xml_io& dest, uint32_t dest_capacity) const {
  return copy_into(node, true, dest, dest_capacity);
}

bool xml_io::copy_path(uint16_t node, xml_io& dest, uint32_t dest_capacity) const {
  if (node != open_) {
    if (&dest != this) dest.reset();
    return false;
  }
  return copy_into(node, false, dest, dest_capacity);
}

bool xml_io::copy_into(uint16_t node, bool with_content, xml_io& dest, uint32_t dest_capacity) const {
  if (&dest == this) return false;
  dest.reset();
  if (node >= node_count_ || node_kind(node) != XML_ELEMENT) return false;

  char* write = dest.buffer_;
  uint32_t room = dest_capacity;
  // Copies n bytes and a zero byte into dest's buffer; null when they do not fit.
  auto copy_text = [&](const char* text, uint32_t n) -> char* {
    if (room < 1 || n > room - 1) return nullptr;
    char* start = write;
    memcpy(start, text, n);
    start[n] = 0;
    write += n + 1;
    room -= n + 1;
    return start;
  };
  auto fail = [&dest]() {
    dest.reset();
    return false;
  };

  uint16_t chain[XML_MAX_NODES];
  uint32_t depth = 0;
  for (uint16_t a = node; a < node_count_; a = static_cast<uint16_t>(table_[a].word >> 20)) {
    if (depth == XML_MAX_NODES) return fail();
    chain[depth++] = a;
  }

  uint16_t parent = XML_NO_PARENT;
  uint16_t open_copy = XML_NONE;
  while (depth > 0) {
    uint16_t a = chain[--depth];
    char* name = copy_text(table_[a].text, static_cast<uint32_t>(strlen(table_[a].text)));
    if (!name) return fail();
    uint16_t expected = dest.node_count_;
    parent = dest.add_node(XML_ELEMENT, parent, name, 0);
    if (parent != expected || dest.node_count_ != expected + 1) return fail();
    if (a == open_) open_copy = parent;
  }
  uint16_t node_copy = parent;

  if (with_content) {
    uint32_t end = node + node_size(node) + 1u;
    if (end > node_count_) end = node_count_;
    for (uint32_t j = node + 1u; j < end; ++j) {
      uint16_t i = static_cast<uint16_t>(j);
      uint16_t source_parent = static_cast<uint16_t>(table_[i].word >> 20);
      if (source_parent < node || source_parent >= i) return fail();
      uint16_t dest_parent = static_cast<uint16_t>(source_parent - node + node_copy);
      uint8_t kind = node_kind(i);
      uint32_t length = node_length(i);
      char* text = copy_text(table_[i].text, length);
      if (!text) return fail();
      uint16_t expected = dest.node_count_;
      uint16_t added = dest.add_node(kind, dest_parent, text,
                                     kind == XML_ELEMENT ? 0
                                     : length >= XML_LONG_TEXT ? XML_LONG_TEXT
                                                               : static_cast<uint16_t>(length));
      if (added != expected || dest.node_count_ != expected + 1) return fail();
      if (i == open_) open_copy = added;
    }
  }

  uint32_t pending = scan_end_ > resume_ ? static_cast<uint32_t>(scan_end_ - resume_) : 0;
  char* text = copy_text(resume_, pending);
  if (!text) return fail();
  dest.resume_ = text;
  dest.scan_end_ = text + pending;
  dest.state_ = state_;
  dest.status_ = XML_COMPLETE;
  dest.open_ = open_copy != XML_NONE ? open_copy : node_copy;
  return true;
}
