// Fuzz target for the incremental parser, the encoder and the subtree copy.
// Input: two bytes (least significant first) that say where to split, then
// the text. Checks, beyond running under the sanitizers:
// - the text parsed in two portions, split there, gives the same status and
//   the same table, entry by entry, as the text parsed whole;
// - every table keeps its invariants (subtrees nested inside their parents);
// - a complete document without CDATA sections, encoded, parses back to the
//   same tree: the same elements and attributes, and the same character data
//   once adjacent texts are joined, as the encoder writes them (it drops
//   comments, empty texts, attributes without a name and those written as
//   an earlier name of their element, writes each byte that cannot stand in
//   an XML name as "_xHH_" and an empty name as "_", and in text a '>'
//   after "]]" as "&gt;" and an '&' that begins no predefined entity or
//   reference to a character of XML as "&amp;", which text keeps undecoded);
// - encoding into a bounded buffer never writes past its end;
// - the portions are parsed keeping a copy of the text as read, from which
//   verbatim elements are encoded: every element encodes to the same bytes
//   as in the document parsed whole without that copy, and both agree on
//   which elements are verbatim;
// - the open element of the first portion, copied into a second document,
//   parses on there, and no element copied is verbatim.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/xml_io.h"
#include "fuzz/xml_check.h"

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

// Status of the call; a full table stops it with exactly XML_MAX_NODES entries.
xml_status parse(xml_io& doc, bool* is_full) {
  const xml_status status = doc.parse();
  if (xml_is_full(status)) {
    check(doc.node_count() == XML_MAX_NODES);
    *is_full = true;
  }
  return status;
}

// The same entries, with texts at the same places of their buffers.
void check_same_table(const xml_io& a, const xml_io& b) {
  check(a.status() == b.status() && a.node_count() == b.node_count());
  for (uint16_t i = 0; i < a.node_count(); ++i) {
    check(a.node_kind(i) == b.node_kind(i) && a.node_size(i) == b.node_size(i));
    check(a.parent_of(i) == b.parent_of(i) && a.is_closed(i) == b.is_closed(i));
    check(a.node_text(i) - a.buffer() == b.node_text(i) - b.buffer());
  }
}

// Length of the UTF-8 sequence at p (0 when ill-formed) and its code point.
size_t utf8_at(const uint8_t* p, const uint8_t* end, uint32_t* code) {
  const uint8_t c = *p;
  const size_t n = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (n == 0 || static_cast<size_t>(end - p) < n) return 0;
  uint32_t v = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    v = v << 6 | (p[k] & 0x3F);
  }
  static const uint32_t LEAST[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < LEAST[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *code = v;
  return n;
}

// A name as the encoder writes it.
std::string written_name(const char* name) {
  static const char HEX[] = "0123456789abcdef";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(name);
  const uint8_t* end = p + strlen(name);
  if (p == end) return "_";
  std::string out;
  for (bool first = true; p < end; first = false) {
    uint32_t code = 0;
    const size_t n = utf8_at(p, end, &code);
    if (n > 0 && (first ? xml_check_is_name_start(code) : xml_check_is_name_char(code))) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    }
    for (size_t k = 0; k < (n > 0 ? n : 1); ++k, ++p) out += {'_', 'x', HEX[*p >> 4], HEX[*p & 15], '_'};
  }
  return out;
}

// Character data as the encoder writes it: '>' after "]]" as "&gt;".
std::string written_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '>' && i >= 2 && text[i - 1] == ']' && text[i - 2] == ']') {
      out += "&gt;";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether code is a character of XML 1.0.
bool is_char(uint32_t code) {
  return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// Whether text at i (an '&') begins a reference a document may hold.
bool begins_reference(const std::string& text, size_t i) {
  const std::string rest = text.substr(i + 1);
  for (const char* name : {"lt;", "gt;", "amp;", "quot;", "apos;"}) {
    if (rest.compare(0, strlen(name), name) == 0) return true;
  }
  if (rest.empty() || rest[0] != '#') return false;
  const bool hex = rest.size() > 1 && rest[1] == 'x';
  size_t k = hex ? 2 : 1;
  const size_t digits = k;
  uint64_t code = 0;
  while (k < rest.size() && (hex ? isxdigit(static_cast<unsigned char>(rest[k])) : isdigit(static_cast<unsigned char>(rest[k])))) {
    const int digit = isdigit(static_cast<unsigned char>(rest[k])) ? rest[k] - '0' : (tolower(rest[k]) - 'a' + 10);
    if (code <= 0x10FFFF) code = code * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    ++k;
  }
  return k > digits && k < rest.size() && rest[k] == ';' && code <= 0x10FFFF && is_char(static_cast<uint32_t>(code));
}

// One text entry's '&' and '<' as the encoder writes them.
std::string written_references(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && !begins_reference(text, i)) {
      out += "&amp;";
    } else if (text[i] == '<') {
      out += "&lt;";
    } else {
      out += text[i];
    }
  }
  return out;
}

void append_piece(std::string& out, char tag, const char* text, size_t length) {
  out += tag;
  out += std::to_string(length);
  out += ':';
  out.append(text, length);
}

void append_piece(std::string& out, char tag, const std::string& text) { append_piece(out, tag, text.data(), text.size()); }

// The tree as the encoder keeps it: names, attributes with a name (value
// text up to its zero byte), texts joined between child elements; with
// as_written, names and texts as the encoder writes them.
void tree_of(const xml_io& doc, uint16_t element, bool as_written, std::string& out) {
  const char* element_name = doc.node_text(element);
  append_piece(out, 'E', as_written ? written_name(element_name) : std::string(element_name));
  std::string text;
  std::vector<std::string> names;
  const uint16_t last = static_cast<uint16_t>(element + doc.node_size(element));
  for (uint16_t i = static_cast<uint16_t>(element + 1); i <= last; ++i) {
    switch (doc.node_kind(i)) {
      case XML_ATTR_NAME: {
        const char* name = doc.node_text(i);
        if (*name == 0) break;
        const std::string written = written_name(name);
        if (as_written && std::find(names.begin(), names.end(), written) != names.end()) break;
        names.push_back(written);
        const bool has_value = i < last && doc.node_kind(i + 1) == XML_ATTR_VALUE;
        const char* value = has_value ? doc.node_text(i + 1) : "";
        append_piece(out, 'A', as_written ? written_name(name) : std::string(name));
        append_piece(out, '=', value, strlen(value));
        break;
      }
      case XML_TEXT: {
        const std::string piece(doc.node_text(i), doc.node_length(i));
        text += as_written ? written_references(piece) : piece;
        break;
      }
      case XML_ELEMENT:
        if (!text.empty()) append_piece(out, 'T', as_written ? written_text(text) : text);
        text.clear();
        tree_of(doc, i, as_written, out);
        i = static_cast<uint16_t>(i + doc.node_size(i));
        break;
      default:
        break;
    }
  }
  if (!text.empty()) append_piece(out, 'T', as_written ? written_text(text) : text);
  out += ')';
}

// Encodes into exactly capacity bytes; what was written must lie inside.
bool encode_bounded(const xml_io& doc, size_t capacity, std::string* text) {
  std::unique_ptr<char[]> out(new char[capacity ? capacity : 1]);
  char* position = out.get();
  if (!doc.encode(0, &position, out.get() + capacity)) {
    check(position == out.get());
    return false;
  }
  check(position < out.get() + capacity);
  if (text) text->assign(out.get(), position);
  return true;
}

void check_round_trip(const xml_io& doc, size_t length) {
  // A name byte may grow to five ("_xHH_") and names are written twice.
  std::string encoded;
  check(encode_bounded(doc, 12 * length + 64, &encoded));
  std::vector<char> buffer(encoded.begin(), encoded.end());
  buffer.push_back(0);
  auto again = std::make_unique<xml_io>(buffer.data());
  bool is_full = false;
  check(parse(*again, &is_full) == xml_status::COMPLETE && !is_full);
  std::string before, after;
  tree_of(doc, 0, true, before);
  tree_of(*again, 0, false, after);
  check(before == after);
}

// The open element of a first portion moves to a scratch document, which
// reads the rest.
void check_copy(const xml_io& doc, const char* text, size_t split, size_t length) {
  std::vector<char> scratch(length + 1);
  std::vector<char> source(length + 1);
  auto moved = std::make_unique<xml_io>(scratch.data());
  moved->keep_source(source.data());
  uint16_t open = doc.open_element();
  if (open == XML_NO_PARENT || !doc.copy_subtree(open, *moved, static_cast<uint32_t>(scratch.size()))) return;
  const uint16_t copied = moved->node_count();
  size_t held = static_cast<size_t>(moved->scan_end() - scratch.data());
  size_t rest = length - split;
  if (held + rest >= scratch.size()) return;
  memcpy(moved->scan_end(), text + split, rest);
  moved->scan_end()[rest] = 0;
  bool is_full = false;
  parse(*moved, &is_full);
  check_table(*moved);
  for (uint16_t i = 0; i < copied && i < moved->node_count(); ++i) check(!moved->is_verbatim(i));
  encode_bounded(*moved, 2 * length + 64, nullptr);
}

// Each element of doc (the first 256) as the document without a source copy
// encodes it.
void check_verbatim(const xml_io& whole, const xml_io& doc, size_t length) {
  std::vector<char> a(12 * length + 64), b(12 * length + 64);
  int elements = 0;
  for (uint16_t i = 0; i < doc.node_count() && elements < 256; ++i) {
    if (doc.node_kind(i) != XML_ELEMENT) continue;
    ++elements;
    char* end_a = a.data();
    char* end_b = b.data();
    check(whole.encode(i, &end_a, a.data() + a.size()));
    check(doc.encode(i, &end_b, b.data() + b.size()));
    check(std::string(a.data(), end_a) == std::string(b.data(), end_b));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char* text = reinterpret_cast<const char*>(data + 2);
  const size_t length = strnlen(text, size - 2);
  const size_t split = (data[0] | data[1] << 8) % (length + 1);

  std::vector<char> whole_text(text, text + length);
  whole_text.push_back(0);
  auto whole = std::make_unique<xml_io>(whole_text.data());
  bool whole_full = false;
  const xml_status status = parse(*whole, &whole_full);
  check_table(*whole);

  std::vector<char> buffer(length + 1);
  std::vector<char> source(length + 1);
  auto doc = std::make_unique<xml_io>(buffer.data());
  doc->keep_source(source.data());
  memcpy(buffer.data(), text, split);
  buffer[split] = 0;
  bool is_full = false;
  const xml_status first = parse(*doc, &is_full);
  check_table(*doc);
  if (first == xml_status::INCOMPLETE && !is_full && doc->node_count() > 0) check_copy(*doc, text, split, length);

  if (!is_full) {
    memcpy(buffer.data() + split, text + split, length - split);
    buffer[length] = 0;
    parse(*doc, &is_full);
    check_table(*doc);
  }
  check(is_full == whole_full);
  check_same_table(*whole, *doc);
  check_verbatim(*whole, *doc, length);
  // The flags do not depend on how the text arrived.
  std::vector<char> kept_text(whole_text.size());
  std::vector<char> kept_source(whole_text.size());
  memcpy(kept_text.data(), text, length);
  kept_text[length] = 0;
  auto kept = std::make_unique<xml_io>(kept_text.data());
  kept->keep_source(kept_source.data());
  bool kept_full = false;
  parse(*kept, &kept_full);
  for (uint16_t i = 0; i < kept->node_count() && i < doc->node_count(); ++i) {
    check(kept->is_verbatim(i) == doc->is_verbatim(i));
  }

  if (whole->node_count() > 0) {
    encode_bounded(*whole, length / 2 + 1, nullptr);
    const bool has_cdata = std::string(text, length).find("<![CDATA[") != std::string::npos;
    if (status == xml_status::COMPLETE && !whole_full && !has_cdata) check_round_trip(*whole, length);
  }
  return 0;
}
