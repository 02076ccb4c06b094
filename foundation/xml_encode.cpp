#include <cstring>
#include <vector>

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

// Bytes that make a text more than plain ASCII: controls other than tab,
// line feed and carriage return, and everything above 0x7f.
struct plain_classes {
  bool other[256] = {};
  constexpr plain_classes() {
    for (int c = 0; c < 0x20; ++c) other[c] = c != '\t' && c != '\n' && c != '\r';
    for (int c = 0x80; c < 0x100; ++c) other[c] = true;
  }
};
constexpr plain_classes PLAIN;

// Whether the n bytes at text are all plain ASCII; eight at a time, and
// bytewise only where a word holds a byte below 0x20 or above 0x7f.
bool is_plain(const char* text, size_t n) {
  constexpr uint64_t ONES = 0x0101010101010101ull;
  constexpr uint64_t HIGHS = 0x8080808080808080ull;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* stop = p + n;
  while (p < stop) {
    if (stop - p >= 8) {
      uint64_t w;
      memcpy(&w, p, sizeof w);
      if ((((w - ONES * 0x20) & ~w) | w) & HIGHS) {
        for (int k = 0; k < 8; ++k) {
          if (PLAIN.other[p[k]]) return false;
        }
      }
      p += 8;
      continue;
    }
    if (PLAIN.other[*p++]) return false;
  }
  return true;
}

// Output cursor; with an end it checks before every write and never writes
// at or beyond it. plain stays true while every byte written is plain ASCII.
struct xml_writer {
  char* p;
  const char* end;  // null: unbounded
  bool plain = true;

  bool fits(size_t n) const { return !end || n <= static_cast<size_t>(end - p); }
  bool put(const char* text, size_t n) {
    if (!fits(n)) return false;
    memcpy(p, text, n);
    p += n;
    return true;
  }
  bool put(const char* text) { return put(text, strlen(text)); }
};

// Whether any of the eight bytes at p needs a look of its own in a value:
// one written as a reference, the zero byte, a control or a byte above
// 0x7f ('#' stops the word too; the bytewise path lets it pass).
inline bool has_value_special_byte(const char* p) {
  constexpr uint64_t ONES = 0x0101010101010101ull;
  constexpr uint64_t HIGHS = 0x8080808080808080ull;
  auto zero_byte = [](uint64_t x) { return (x - ONES) & ~x; };
  uint64_t w;
  memcpy(&w, p, sizeof w);
  uint64_t quotes = zero_byte((w | ONES * 0x05) ^ (ONES * 0x27));  // '"', '#', '&', '\''
  uint64_t angles = zero_byte((w | ONES * 0x02) ^ (ONES * 0x3e));  // '<', '>'
  uint64_t below_space = (w - ONES * 0x20) & ~w;
  return ((quotes | angles | below_space | w) & HIGHS) != 0;
}

// Runs without such bytes are passed eight at a time.
bool put_escaped(xml_writer& out, const char* text, uint32_t n) {
  const char* stop = text + n;
  const char* run = text;
  while (text < stop) {
    if (stop - text >= 8 && !has_value_special_byte(text)) {
      text += 8;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(*text);
    if (!ESCAPES.entity[c]) {
      if (PLAIN.other[c]) out.plain = false;
      ++text;
      continue;
    }
    if (!out.put(run, static_cast<size_t>(text - run))) return false;
    if (c == 0) return true;
    if (!out.put(ESCAPES.entity[c], ESCAPES.length[c])) return false;
    run = ++text;
  }
  return out.put(run, static_cast<size_t>(stop - run));
}

// The parser reads in place and leaves a CDATA section's markers in the
// buffer: its text follows "![CDATA[" (the '<' became the zero byte of the
// text before it), while character data always follows a '>' or a blank.
// The subtree copy writes the same mark before the CDATA texts it copies,
// so the origin survives compaction. Only text between the document's
// buffer and its scan end is looked at: texts added by hand lie elsewhere.
constexpr char CDATA_MARK[] = "![CDATA[";
constexpr size_t CDATA_MARK_LENGTH = sizeof CDATA_MARK - 1;

bool is_cdata_text(const xml_io& doc, uint16_t i) {
  uintptr_t text = reinterpret_cast<uintptr_t>(doc.node_text(i));
  uintptr_t begin = reinterpret_cast<uintptr_t>(doc.buffer());
  uintptr_t end = reinterpret_cast<uintptr_t>(doc.scan_end());
  if (!begin || text < begin + CDATA_MARK_LENGTH || text > end) return false;
  return memcmp(doc.node_text(i) - CDATA_MARK_LENGTH, CDATA_MARK, CDATA_MARK_LENGTH) == 0;
}

// Whether CDATA text written as character data would read differently
// ('&' would start a reference) or break the document ('<'). It never holds
// "]]>", which would have ended its section.
bool needs_cdata_section(const char* text, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) {
    if (text[k] == '<' || text[k] == '&') return true;
  }
  return false;
}

bool put_cdata_section(xml_writer& out, const char* text, uint32_t n) {
  if (out.plain && !is_plain(text, n)) out.plain = false;
  return out.put("<![CDATA[", 9) && out.put(text, n) && out.put("]]>", 3);
}

// Whether c is a character of XML 1.0.
constexpr bool is_xml_char(uint32_t c) {
  return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) ||
         (c >= 0x10000 && c <= 0x10ffff);
}

// The length of the reference that begins at p (an '&') and ends before
// stop, when a document may hold it: one of the five predefined entities or
// a reference to a character of XML. 0 otherwise.
size_t reference_length(const char* p, const char* stop) {
  const char* q = p + 1;
  if (q < stop && *q == '#') {
    ++q;
    bool hex = q < stop && *q == 'x';
    if (hex) ++q;
    const char* digits = q;
    uint32_t code = 0;
    for (; q < stop; ++q) {
      char c = *q;
      uint32_t digit = c >= '0' && c <= '9'           ? static_cast<uint32_t>(c - '0')
                       : hex && c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
                       : hex && c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                                                     : 16;
      if (digit >= (hex ? 16u : 10u)) break;
      // Leading zeros are allowed; a value past the last character stays past it.
      code = code > 0x10ffff ? code : code * (hex ? 16 : 10) + digit;
    }
    if (q == digits || q == stop || *q != ';' || !is_xml_char(code)) return 0;
    return static_cast<size_t>(q + 1 - p);
  }
  static const char* const NAMES[] = {"lt;", "gt;", "amp;", "quot;", "apos;"};
  for (const char* name : NAMES) {
    size_t n = strlen(name);
    if (static_cast<size_t>(stop - q) >= n && memcmp(q, name, n) == 0) return n + 1;
  }
  return 0;
}

// Character data as it came in, except that a '>' which would close "]]"
// is written as "&gt;", an '&' that begins no reference a document may
// hold as "&amp;" (the script's text reads the same, and the document stays
// well-formed), and a '<' (only a text added by hand holds one) as "&lt;".
// brackets carries the ']' that end the texts written just before (an
// element in between resets it).
bool put_character_data(xml_writer& out, const char* text, uint32_t n, uint32_t& brackets) {
  if (out.plain && !is_plain(text, n)) out.plain = false;
  const char* stop = text + n;
  // The ']' right before q, counting on into the texts before when they reach
  // back to this text's start.
  auto brackets_before = [&](const char* q) {
    uint32_t k = 0;
    while (q - k > text && q[-1 - static_cast<long>(k)] == ']') ++k;
    return q - k == text ? k + brackets : k;
  };
  const char* run = text;
  for (const char* p = text; p < stop; ++p) {
    while (p < stop && *p != '>' && *p != '&' && *p != '<') ++p;
    if (p == stop) break;
    if (*p == '<') {
      if (!out.put(run, static_cast<size_t>(p - run)) || !out.put("&lt;", 4)) return false;
      run = p + 1;
      continue;
    }
    if (*p == '&') {
      size_t reference = reference_length(p, stop);
      if (reference > 0) {
        p += reference - 1;
        continue;
      }
      if (!out.put(run, static_cast<size_t>(p - run)) || !out.put("&amp;", 5)) return false;
      run = p + 1;
      continue;
    }
    if (brackets_before(p) < 2) continue;
    if (!out.put(run, static_cast<size_t>(p - run)) || !out.put("&gt;", 4)) return false;
    run = p + 1;
  }
  brackets = brackets_before(stop);
  return out.put(run, static_cast<size_t>(stop - run));
}

// Length of the UTF-8 sequence at p and its code point, or 0 when the bytes
// are not one well-formed sequence.
size_t utf8_decode(const uint8_t* p, const uint8_t* end, uint32_t& code) {
  uint8_t c = p[0];
  size_t n = c < 0x80 ? 1 : c < 0xc2 ? 0 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : c < 0xf5 ? 4 : 0;
  if (n == 0 || static_cast<size_t>(end - p) < n) return 0;
  code = n == 1 ? c : c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xc0) != 0x80) return 0;
    code = code << 6 | (p[k] & 0x3f);
  }
  static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[n] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return n;
}

// NameStartChar and NameChar of XML 1.0.
constexpr bool is_name_start(uint32_t c) {
  return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xc0 && c <= 0xd6) ||
         (c >= 0xd8 && c <= 0xf6) || (c >= 0xf8 && c <= 0x2ff) || (c >= 0x370 && c <= 0x37d) ||
         (c >= 0x37f && c <= 0x1fff) || (c >= 0x200c && c <= 0x200d) || (c >= 0x2070 && c <= 0x218f) ||
         (c >= 0x2c00 && c <= 0x2fef) || (c >= 0x3001 && c <= 0xd7ff) || (c >= 0xf900 && c <= 0xfdcf) ||
         (c >= 0xfdf0 && c <= 0xfffd) || (c >= 0x10000 && c <= 0xeffff);
}

constexpr bool is_name_char(uint32_t c) {
  return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xb7 ||
         (c >= 0x300 && c <= 0x36f) || (c >= 0x203f && c <= 0x2040);
}

// The ASCII name characters, for the common case of a name without others.
constexpr uint8_t NAME_START = 1;  // letters, '_', ':'
constexpr uint8_t NAME_CHAR = 2;   // those, digits, '-', '.'
struct ascii_name_classes {
  uint8_t bits[256] = {};
  constexpr ascii_name_classes() {
    for (int c = 0; c < 128; ++c) {
      if (is_name_start(static_cast<uint32_t>(c))) bits[c] = NAME_START | NAME_CHAR;
      else if (is_name_char(static_cast<uint32_t>(c))) bits[c] = NAME_CHAR;
    }
  }
};
constexpr ascii_name_classes ASCII_NAME;

// The length of name when it is an ASCII XML name, which put_name writes as
// it stands; 0 otherwise.
size_t ascii_name_length(const char* name) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(name);
  if (!(ASCII_NAME.bits[*p] & NAME_START)) return 0;
  do {
    ++p;
  } while (ASCII_NAME.bits[*p] & NAME_CHAR);
  return *p == 0 ? static_cast<size_t>(p - reinterpret_cast<const uint8_t*>(name)) : 0;
}

// An element or attribute name. One that is not an XML name (bytes of
// another encoding, a character a name cannot hold, or nothing at all)
// would break the document, so each byte that cannot stand where it does
// is written as "_xHH_", and an empty name as "_".
bool put_name(xml_writer& out, const char* name) {
  static const char HEX[] = "0123456789abcdef";
  if (size_t n = ascii_name_length(name)) return out.put(name, n);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(name);
  const uint8_t* stop = p + strlen(name);
  if (p == stop) return out.put("_", 1);
  out.plain = false;
  const uint8_t* run = p;
  bool first = true;
  while (p < stop) {
    uint32_t code = 0;
    size_t n = utf8_decode(p, stop, code);
    if (n > 0 && (first ? is_name_start(code) : is_name_char(code))) {
      p += n;
    } else {
      if (!out.put(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run))) return false;
      // The bytes of a whole character that may not stand here, or one stray byte.
      for (const uint8_t* b = p; b < p + (n > 0 ? n : 1); ++b) {
        char escape[5] = {'_', 'x', HEX[*b >> 4], HEX[*b & 15], '_'};
        if (!out.put(escape, sizeof escape)) return false;
      }
      p += n > 0 ? n : 1;
      run = p;
    }
    first = false;
  }
  return out.put(reinterpret_cast<const char*>(run), static_cast<size_t>(stop - run));
}

bool encode_node(const xml_io& doc, uint16_t i, xml_writer& out);
bool encode_text(const xml_io& doc, uint16_t i, xml_writer& out, uint32_t& brackets);

// An attribute with an empty name is dropped together with its value. A name
// that is not followed by its value gets an empty one, so the output stays XML.
bool encode_attribute(const xml_io& doc, uint16_t i, xml_writer& out) {
  if (doc.node_length(i) == 0) return true;
  if (!out.put(" ", 1) || !put_name(out, doc.node_text(i)) || !out.put("=", 1)) return false;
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

// Whether put_name writes a and b alike: the same text, or (for a name that
// is not an ASCII XML name) the same "_xHH_" form.
bool written_alike(const char* a, const char* b) {
  if (xml_same_text(a, b)) return true;
  if (ascii_name_length(a) > 0 && ascii_name_length(b) > 0) return false;
  std::vector<char> out_a(5 * strlen(a) + 2), out_b(5 * strlen(b) + 2);
  xml_writer wa{out_a.data(), nullptr};
  xml_writer wb{out_b.data(), nullptr};
  put_name(wa, a);
  put_name(wb, b);
  return wa.p - out_a.data() == wb.p - out_b.data() && memcmp(out_a.data(), out_b.data(), wa.p - out_a.data()) == 0;
}

// Whether the element's attribute at entry j is written as the name of one
// before it. Only the first is written, as attribute() finds only the
// first: a document may not name an attribute twice.
bool repeats_an_attribute(const xml_io& doc, uint16_t element, uint32_t j) {
  const char* name = doc.node_text(static_cast<uint16_t>(j));
  for (uint32_t k = element + 1u; k < j; k = next_entry(doc, k)) {
    uint16_t e = static_cast<uint16_t>(k);
    // One without a name is not written at all.
    if (doc.node_kind(e) == XML_ATTR_NAME && *doc.node_text(e) != 0 && written_alike(doc.node_text(e), name)) {
      return true;
    }
  }
  return false;
}

bool encode_element(const xml_io& doc, uint16_t i, xml_writer& out) {
  if (!out.put("<", 1)) return false;
  // The end tag repeats the name as written here.
  const char* name = out.p;
  if (!put_name(out, doc.node_text(i))) return false;
  size_t name_length = static_cast<size_t>(out.p - name);
  uint32_t end = subtree_end(doc, i);
  bool has_content = false;
  for (uint32_t j = i + 1u; j < end; j = next_entry(doc, j)) {
    uint8_t kind = doc.node_kind(static_cast<uint16_t>(j));
    if (kind == XML_ATTR_NAME) {
      if (!repeats_an_attribute(doc, i, j) && !encode_attribute(doc, static_cast<uint16_t>(j), out)) return false;
    } else if (kind != XML_ATTR_VALUE) {
      has_content = true;
    }
  }
  if (!has_content) return out.put("/>", 2);
  if (!out.put(">", 1)) return false;
  // Brackets at the end of the texts written so far, up to a child element.
  uint32_t brackets = 0;
  for (uint32_t j = i + 1u; j < end; j = next_entry(doc, j)) {
    uint16_t child = static_cast<uint16_t>(j);
    uint8_t kind = doc.node_kind(child);
    if (kind == XML_ELEMENT) {
      if (!encode_element(doc, child, out)) return false;
      brackets = 0;
    } else if (kind == XML_TEXT && !encode_text(doc, child, out, brackets)) {
      return false;
    }
  }
  if (!out.put("</", 2) || !out.fits(name_length + 1)) return false;
  memmove(out.p, name, name_length);
  out.p[name_length] = '>';
  out.p += name_length + 1;
  return true;
}

// Character data goes out as it came in (references stay as written), and
// so does CDATA text that reads the same as character data; other CDATA
// text is written as a CDATA section again.
bool encode_text(const xml_io& doc, uint16_t i, xml_writer& out, uint32_t& brackets) {
  const char* text = doc.node_text(i);
  uint32_t n = doc.node_length(i);
  if (is_cdata_text(doc, i) && needs_cdata_section(text, n)) {
    brackets = 0;
    return put_cdata_section(out, text, n);
  }
  return put_character_data(out, text, n, brackets);
}

bool encode_node(const xml_io& doc, uint16_t i, xml_writer& out) {
  switch (doc.node_kind(i)) {
    case XML_ELEMENT:
      return encode_element(doc, i, out);
    case XML_ATTR_NAME:
      return encode_attribute(doc, i, out);
    case XML_ATTR_VALUE:
      return out.put("\"", 1) && put_escaped(out, doc.node_text(i), doc.node_length(i)) && out.put("\"", 1);
    default: {
      uint32_t brackets = 0;
      return encode_text(doc, i, out, brackets);
    }
  }
}

// Copies name to out when it is an ASCII XML name of at most
// SHORT_NAME_MAX bytes (which put_name writes unchanged) and returns its
// end; null otherwise, with nothing kept. out must have room for
// SHORT_NAME_MAX bytes.
constexpr size_t SHORT_NAME_MAX = 64;
char* copy_short_name(char* out, const char* name) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(name);
  if (!(ASCII_NAME.bits[*p] & NAME_START)) return nullptr;
  char* limit = out + SHORT_NAME_MAX;
  do {
    *out++ = static_cast<char>(*p++);
  } while ((ASCII_NAME.bits[*p] & NAME_CHAR) && out < limit);
  return *p == 0 ? out : nullptr;
}

// Text length of entry i, read from its size field unless it is long.
inline uint32_t text_length(const xml_io& doc, uint16_t i) {
  uint16_t size = doc.node_size(i);
  return size == XML_LONG_TEXT ? doc.node_length(i) : size;
}

// An element and its subtree in one walk along the table, writing what
// encode_element writes. Before each entry it makes sure of room for the
// most that entry can grow to, so that the writes themselves go unchecked.
// False when room ran short or the table is not in parse order (an
// attribute after content): the caller then encodes with checked writes.
bool encode_element_walk(const xml_io& doc, uint16_t element, char* begin, const char* end, char** stop,
                         bool* plain) {
  struct open_element {
    uint32_t element;      // its entry
    uint32_t end;          // the entry after its subtree
    uint32_t name_offset;  // where its name was written
    uint32_t name_length;
    bool in_start_tag;
  };
  // Steps are shallow; a deeper element is left to the checked writes, so
  // that the walk's frame stays small.
  constexpr uint32_t DEPTH_MAX = 32;
  open_element stack[DEPTH_MAX];
  uint32_t depth = 0;
  xml_writer out{begin, nullptr};
  auto room = [&](size_t n) { return n <= static_cast<size_t>(end - out.p); };
  uint32_t brackets = 0;
  uint32_t j = element;
  // The loop starts on the element itself, so that every start tag is
  // written in one place.
  for (;;) {
    if (depth > 0) {
      open_element& top = stack[depth - 1];
      if (j >= top.end) {
        if (top.in_start_tag) {
          if (!room(2)) return false;
          *out.p++ = '/';
          *out.p++ = '>';
        } else {
          if (!room(top.name_length + 3)) return false;
          char* w = out.p;
          w[0] = '<';
          w[1] = '/';
          memmove(w + 2, begin + top.name_offset, top.name_length);
          w[2 + top.name_length] = '>';
          out.p = w + top.name_length + 3;
        }
        --depth;
        brackets = 0;
        if (depth == 0) break;
        continue;
      }
    }
    uint16_t i = static_cast<uint16_t>(j);
    uint8_t kind = doc.node_kind(i);
    if (kind == XML_ELEMENT) {
      if (depth > 0 && stack[depth - 1].in_start_tag) {
        if (!room(1)) return false;
        *out.p++ = '>';
        stack[depth - 1].in_start_tag = false;
      }
      const char* name = doc.node_text(i);
      if (depth == DEPTH_MAX || !room(SHORT_NAME_MAX + 4)) return false;
      char* w = out.p;
      *w++ = '<';
      uint32_t offset = static_cast<uint32_t>(w - begin);
      if (char* name_end = copy_short_name(w, name)) {
        out.p = name_end;
      } else {
        // The name, a byte of it at worst five, and "/>".
        out.p = w;
        if (!room(5 * strlen(name) + 2)) return false;
        put_name(out, name);
      }
      stack[depth++] = {i, subtree_end(doc, i), offset, static_cast<uint32_t>(out.p - begin) - offset, true};
      ++j;
      brackets = 0;
      continue;
    }
    open_element& top = stack[depth - 1];
    if (kind == XML_ATTR_VALUE) {
      ++j;
      continue;
    }
    if (kind == XML_ATTR_NAME) {
      if (!top.in_start_tag) return false;
      uint32_t n = text_length(doc, i);
      uint16_t value = static_cast<uint16_t>(i + 1);
      // The table as this class keeps it: the hooks are for those who fill it.
      bool has_value = value < doc.node_count() && doc.node_kind(value) == XML_ATTR_VALUE &&
                       doc.xml_io::parent_of(value) == doc.xml_io::parent_of(i);
      uint32_t value_length = has_value ? text_length(doc, value) : 0;
      uint32_t at = j;
      j += has_value ? 2 : 1;
      if (n == 0 || repeats_an_attribute(doc, static_cast<uint16_t>(top.element), at)) continue;
      // ' ', the name, '=' and the quoted value (a byte of it at worst six).
      if (!room(5 * static_cast<size_t>(n) + 6 * static_cast<size_t>(value_length) + SHORT_NAME_MAX + 4)) {
        return false;
      }
      *out.p++ = ' ';
      const char* name = doc.node_text(i);
      if (char* name_end = copy_short_name(out.p, name)) {
        out.p = name_end;
      } else {
        put_name(out, name);
      }
      *out.p++ = '=';
      *out.p++ = '"';
      if (has_value) put_escaped(out, doc.node_text(value), value_length);
      *out.p++ = '"';
      continue;
    }
    if (top.in_start_tag) {
      if (!room(1)) return false;
      *out.p++ = '>';
      top.in_start_tag = false;
    }
    ++j;
    if (kind != XML_TEXT) continue;
    uint32_t n = text_length(doc, i);
    if (n == 0) continue;
    // The text with every '>' as "&gt;" and '&' as "&amp;", or as a CDATA section.
    if (!room(5 * static_cast<size_t>(n) + 12)) return false;
    encode_text(doc, i, out, brackets);
  }
  // The zero byte after the element.
  if (!room(1)) return false;
  *out.p = 0;
  *stop = out.p;
  if (plain) *plain = out.plain;
  return true;
}

// Kept out of line: the verbatim path before it then stays a short call.
__attribute__((noinline)) bool encode_at(const xml_io& doc, uint16_t node, char** position, const char* end, bool* plain) {
  if (plain) *plain = true;
  if (node >= doc.node_count()) return true;
  if (end && doc.node_kind(node) == XML_ELEMENT && encode_element_walk(doc, node, *position, end, position, plain)) {
    return true;
  }
  xml_writer out{*position, end};
  if (!encode_node(doc, node, out)) return false;
  // An element's text is followed by a zero byte that the position skips.
  if (doc.node_kind(node) == XML_ELEMENT) {
    if (!out.fits(1)) return false;
    *out.p = 0;
  }
  *position = out.p;
  if (plain) *plain = out.plain;
  return true;
}

}  // namespace

void xml_io::encode(uint16_t node, char** position) const {
  if (node < node_count_ && is_verbatim(node) && encode_verbatim(node, position, nullptr)) return;
  encode_at(*this, node, position, nullptr, nullptr);
}

bool xml_io::encode_anew(uint16_t node, char** position, const char* end, bool* plain) const {
  return encode_at(*this, node, position, end, plain);
}

uint32_t xml_escape(const char* text, uint32_t n, char* out) {
  xml_writer writer{out, nullptr};
  // The runs go eight bytes at a time, so they must not pass the zero byte
  // that may end the text before n.
  put_escaped(writer, text, static_cast<uint32_t>(strnlen(text, n)));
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
  // The mark that keeps a copied text known as CDATA text, right before it.
  auto copy_cdata_mark = [&]() {
    if (room < CDATA_MARK_LENGTH) return false;
    memcpy(write, CDATA_MARK, CDATA_MARK_LENGTH);
    write += CDATA_MARK_LENGTH;
    room -= CDATA_MARK_LENGTH;
    return true;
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

  // The chain goes straight into the empty table, each element the parent
  // of the next and its size set at once: add_node would walk every
  // ancestor per element, quadratic in a deep chain.
  uint16_t open_copy = XML_NONE;
  const uint32_t chain_length = depth;
  while (depth > 0) {
    uint16_t a = chain[--depth];
    char* name = copy_text(table_[a].text, static_cast<uint32_t>(strlen(table_[a].text)));
    if (!name) return fail();
    uint16_t k = dest.node_count_;
    uint32_t parent_bits = k == 0 ? XML_NO_PARENT : k - 1u;
    dest.table_[k].word = XML_ELEMENT | ((chain_length - 1u - k) << 4) | (parent_bits << 20);
    dest.table_[k].text = name;
    dest.node_count_ = static_cast<uint16_t>(k + 1u);
    if (a == open_) open_copy = k;
  }
  uint16_t node_copy = static_cast<uint16_t>(chain_length - 1u);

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
      if (kind == XML_TEXT && is_cdata_text(*this, i) && !copy_cdata_mark()) return fail();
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
  // What was copied is no longer as it was read; the pending text is.
  dest.clean_from_ = static_cast<uint32_t>(text - dest.buffer_);
  if (dest.source_) {
    memcpy(dest.source_ + dest.clean_from_, text, pending);
    dest.source_end_ = dest.clean_from_ + pending;
  }
  dest.state_ = state_;
  dest.status_ = xml_status::COMPLETE;
  dest.open_ = open_copy != XML_NONE ? open_copy : node_copy;
  return true;
}
