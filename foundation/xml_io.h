// The system's one XML facility: a document is a fixed table of node entries
// over a text buffer that belongs to the caller. The incremental parser works
// in place (it writes zero bytes into the caller's text) and never allocates;
// the encoder writes a node and its subtree back as compact XML.
// Used by the test engine (scripts, result document) and every test double.
#pragma once
#include <cstdint>

#include "foundation/reads_ahead.h"

constexpr uint16_t XML_MAX_NODES = 3072;  // capacity of the node table
constexpr uint16_t XML_NONE = 0xffff;     // no node / the top level as a parent
constexpr uint16_t XML_NO_PARENT = 4095;  // 12-bit "none" in parent fields
constexpr uint8_t XML_ANY = 0xff;         // search kind that matches every kind

// Node kinds (4-bit field).
constexpr uint8_t XML_ELEMENT = 0;     // text: the tag name
constexpr uint8_t XML_ATTR_NAME = 1;   // text: the attribute's name
constexpr uint8_t XML_ATTR_VALUE = 2;  // text: the value, references decoded
constexpr uint8_t XML_TEXT = 3;        // text: character data or CDATA content

// What a parse ended with; after each, stop_offset() is where the next parse
// starts. A syntax error names the construct that failed, as pugixml's
// xml_parse_status does: error_offset() says where, and every later parse
// repeats it.
enum class xml_status : uint8_t {
  COMPLETE,          // the outermost element was closed; parse answers at once
  INCOMPLETE,        // text ended inside the document: append and parse again
  NO_ELEMENT,        // text ended before the outermost element: append and parse again, or give up
  TABLE_FULL,        // a node did not fit: make room (copy_subtree, copy_path) and parse again
  TOO_DEEP,          // as TABLE_FULL, but the elements open are the whole table: no copy makes room
  BAD_PROLOG,        // before the outermost element, a byte that is neither a blank nor a '<'
  BAD_CDATA,         // a CDATA section before the outermost element
  BAD_START_TAG,     // a '<' followed by a blank, or a '/' in a start tag not followed by '>'
  BAD_ATTRIBUTE,     // an attribute name run into '/', '>', '<' or a quote, or a value without quotes
  BAD_END_TAG,       // "</" expected where the content said an end tag begins
  END_TAG_MISMATCH,  // with end tags checked: the end tag names another element than the open one
  SECOND_ELEMENT,    // a second outermost element (after nodes added by hand)
  NODES_AFTER_OPEN,  // nodes added by hand after the open element's subtree: nowhere to put what follows
};

// Whether the parse stopped at a full node table (TOO_DEEP included).
inline bool xml_is_full(xml_status status) {
  return status == xml_status::TABLE_FULL || status == xml_status::TOO_DEEP;
}
// Whether the text cannot be read on as it stands: a syntax error.
inline bool xml_is_syntax_error(xml_status status) { return status >= xml_status::BAD_PROLOG; }
// The status's name as written above ("END_TAG_MISMATCH"), for messages.
const char* xml_status_name(xml_status status);

constexpr uint32_t XML_CLOSED = 0x80000;  // entry flag: the element's end was parsed
// Entry flag, set by the parser when it closes an element whose text, from
// its '<' to the end of its end tag, is already what encode writes for it
// but for the blanks before its texts, which encode never writes: plain
// ASCII names, one space before each attribute, double-quoted values
// without references or bytes encode would write as references, no other
// blanks in tags, no comment, CDATA or processing instruction, no ']' or
// '&' in character data, no attribute named twice, and end tags that repeat
// the name exactly. encode then copies that text from the source copy
// (keep_source) rather than writing it anew. Only a document with a source
// copy has it. Adding a node under it by hand clears it; copies never have
// it.
constexpr uint32_t XML_VERBATIM = 0x10000;
// Entry flag beside XML_VERBATIM: the element's text holds blanks before a
// text (an indentation), which encode leaves out of the copy.
constexpr uint32_t XML_BLANKS_DROPPED = 0x20000;
// Entry flag, set by the parser on each element it reads: blanks holds the
// length of its name, so that an end tag is told by one compare.
constexpr uint32_t XML_NAME_LENGTH = 0x40000;

// The size field holds 12 bits. A text or value of XML_LONG_TEXT bytes or more
// stores XML_LONG_TEXT there; its true length is that of its zero-terminated
// text, which node_length() measures (parsed texts are always terminated).
constexpr uint16_t XML_LONG_TEXT = 0xfff;

struct xml_node {
  uint32_t word;  // bits 0-3 kind, 4-15 size, 16 XML_VERBATIM, 17 XML_BLANKS_DROPPED, 18 XML_NAME_LENGTH, 19 XML_CLOSED, 20-31 parent
  // A parsed text with a source copy: the blanks read before it in the same
  // parse (else 0); an element with XML_NAME_LENGTH: its name's length. In
  // the room the pointer's alignment leaves anyway.
  uint32_t blanks;
  char* text;     // points into the caller's buffer; valid while the text stays
};

class xml_io {
 public:
  // Parser states, in the order a document is read:
  //   DOC_START  -> before the outermost '<' (BOM, blanks, processing instructions, comments)
  //   MARKUP     -> after a '<' that does not start an end tag
  //   END_TAG    -> after "</" in content
  //   ATTRIBUTES -> inside a start tag, between attributes
  //   ATTR_VALUE -> after an attribute name, before its quoted value
  //   CONTENT    -> between tags
  //   COMMENT    -> after "<!--", until "-->"
  //   INSTRUCTION-> after "<?", until "?>"
  //   DONE       -> the outermost element was closed; nothing more is read
  // COMMENT and INSTRUCTION go back to DOC_START before the outermost
  // element, else to CONTENT. While their end has not arrived, the resume
  // point moves on through them, keeping only the bytes that could begin
  // the end marker, so that a caller need not hold what they skip; CONTENT
  // likewise moves it past blanks.
  enum state_t : uint8_t { DOC_START, MARKUP, END_TAG, ATTRIBUTES, ATTR_VALUE, CONTENT, COMMENT, INSTRUCTION, DONE };

  explicit xml_io(char* buffer);

  // Empties the table and rewinds the parser on the same buffer.
  void reset();
  // reset() over another buffer.
  void bind(char* buffer);
  // Keeps in copy (as many bytes as the buffer; null: none) the text as it
  // stood before the parser wrote into it, so that encode copies verbatim
  // elements from there; without one the parser flags none and keeps no
  // bookkeeping for them. Between parses the text may only grow at its zero
  // byte, as the parser expects anyway. Empties the document like reset;
  // the copy is kept across reset, and bind drops it.
  void keep_source(char* copy);
  // With the check on, an end tag must name the open element (else
  // END_TAG_MISMATCH, repeated by every later parse). Off by default:
  // any end tag closes the open element. Kept across reset and bind.
  void check_end_tags(bool on) { check_end_tags_ = on; }

  // Appends a node as the last entry of parent's subtree (XML_NONE or
  // XML_NO_PARENT: the outermost node of an empty table). Returns the index,
  // or XML_NONE when refused (table full, parent not an element, or parent's
  // subtree is not at the end). length 0xffff: the length of the zero-terminated
  // text; ignored for elements. A length of XML_LONG_TEXT or more stores
  // XML_LONG_TEXT, so such a text must be zero-terminated at its true end.
  virtual uint16_t add_node(uint8_t kind, uint16_t parent, char* text, uint16_t length);
  virtual void close_node(uint16_t index);
  virtual uint16_t parent_of(uint16_t index) const;
  // Last in the table, after the three operations the parser's hooks use.
  virtual ~xml_io() = default;

  // Runs the parser from the resume point over the zero-terminated text and
  // returns the status (also kept in status()). A token whose node no longer
  // fits ends the call as TABLE_FULL (or TOO_DEEP): nothing of it is written, the
  // resume point stays at it and the scan end at the text's zero byte, so
  // that copy_subtree carries the unread text along. The parser fills the
  // table itself, by add_node's rules, without the three calls above. Nodes
  // added by hand after the open element's subtree make the next call
  // NODES_AFTER_OPEN.
  xml_status parse();

  uint16_t first_child(uint8_t kind, uint16_t parent) const;
  uint16_t next_sibling(uint8_t kind, uint16_t parent, uint16_t node) const;
  // The value of the element's attribute name, or null.
  const char* attribute(uint16_t element, const char* name) const;
  // False when missing or exactly "false"; true otherwise.
  bool attribute_bool(uint16_t element, const char* name) const;
  // The first child element named name (null: any), or XML_NONE.
  uint16_t child_element(uint16_t parent, const char* name) const;

  uint8_t node_kind(uint16_t i) const { return table_[i].word & 0xf; }
  char* node_text(uint16_t i) const { return table_[i].text; }
  uint16_t node_size(uint16_t i) const { return (table_[i].word >> 4) & 0xfff; }
  // Text length of a non-element entry, also beyond the 12-bit size field
  // (an element: the length of its name).
  uint32_t node_length(uint16_t i) const;
  bool is_closed(uint16_t i) const { return (table_[i].word & XML_CLOSED) != 0; }
  bool is_verbatim(uint16_t i) const { return (table_[i].word & XML_VERBATIM) != 0; }
  uint16_t node_count() const { return node_count_; }

  xml_status status() const { return status_; }
  char* buffer() const { return buffer_; }
  char* resume_point() const { return resume_; }
  char* scan_end() const { return scan_end_; }
  uint8_t parser_state() const { return state_; }
  uint16_t open_element() const { return open_; }
  // Bytes from the buffer's start to the resume point: where the last parse
  // stopped.
  uint32_t stop_offset() const { return static_cast<uint32_t>(resume_ - buffer_); }
  // After a syntax error: bytes from the buffer's start to the byte that is
  // not acceptable; after NO_ELEMENT, to the text's zero byte; after
  // END_TAG_MISMATCH, to the '/' of the end tag.
  uint32_t error_offset() const { return static_cast<uint32_t>(scan_end_ - buffer_); }
  // After END_TAG_MISMATCH: the name the end tag gives, up to the first
  // blank or '>'. Points into the buffer and is not zero-terminated; its
  // length goes to *length.
  const char* mismatched_name(uint32_t* length) const;

  // Writes node and its subtree as compact XML at *position and advances it.
  // Unbounded: the caller's buffer must hold the subtree.
  void encode(uint16_t node, char** position) const;
  // The same, writing nothing at or beyond end. Returns false when the text
  // (with the zero byte that follows an element) did not fit; the output then
  // stops short of end and is incomplete, and *position is left unchanged.
  // Given plain, it is set true only when every text, value and name written
  // is ASCII without controls (tab, line feed, carriage return aside; a name
  // that is not plain ASCII as it stands counts as not plain), so that a
  // writer who vets bytes for its document may skip the vetting.
  bool encode(uint16_t node, char** position, const char* end, bool* plain = nullptr) const;

  // Empties dest and fills it with the chain of elements from the outermost
  // down to node (names only), node's whole content, and this document's
  // pending text and parser state, so that parsing goes on in dest (the copy
  // of this document's open element, on the chain or inside node, is dest's
  // open element). The pending text is followed by a zero byte that further
  // text may overwrite. dest's buffer must not overlap this one's; returns
  // false (dest left empty) when node is not an element or dest_capacity
  // bytes do not hold the copied text.
  bool copy_subtree(uint16_t node, xml_io& dest, uint32_t dest_capacity = 0xffffffffu) const;
  // Like copy_subtree without node's content: only the chain of element names
  // down to node (which must be the open element), the pending text and the
  // parser state. Lets a reader drop finished steps when its text ends
  // between two of them.
  bool copy_path(uint16_t node, xml_io& dest, uint32_t dest_capacity = 0xffffffffu) const;

 private:
  bool copy_into(uint16_t node, bool with_content, xml_io& dest, uint32_t dest_capacity) const;
  // encode for an element with XML_VERBATIM: its text copied from the
  // source copy. False (nothing written) without one, or when it does not fit.
  bool encode_verbatim(uint16_t element, char** position, const char* end) const;
  // The same for every verbatim element; encode_verbatim's own path covers
  // the common ones.
  bool encode_verbatim_any(uint16_t element, char** position, const char* end) const;
  // The bounded encode of a node that is not copied verbatim.
  bool encode_anew(uint16_t node, char** position, const char* end, bool* plain) const;
  // Something that encode would write otherwise was read at offset: no
  // element open there gets XML_VERBATIM.
  void mark_rewritten(uint32_t offset) {
    if (offset >= clean_from_) clean_from_ = offset + 1;
  }
  // Blanks that encode leaves out were skipped at offset.
  void mark_blanks(uint32_t offset) {
    if (offset >= blanks_from_) blanks_from_ = offset + 1;
  }
  template <bool KEEP>
  xml_status parse_text();

  // Whether the elements open (open the innermost) are the count entries of
  // the table.
  bool open_elements_fill(uint16_t open, uint16_t count) const;

  xml_status status_;
  char* buffer_;
  char* resume_;
  char* scan_end_;
  uint16_t node_count_;
  uint8_t state_;
  uint16_t open_;
  bool check_end_tags_ = false;
  uint32_t clean_from_ = 0;  // elements whose '<' lies at this buffer offset or later may be verbatim
  uint32_t blanks_from_ = 0;  // and at this offset or later, hold no blanks that encode leaves out
  char* source_ = nullptr;   // the text as read, at the buffer's offsets
  uint32_t source_end_ = 0;  // bytes of the buffer copied there
  xml_node table_[XML_MAX_NODES];
};

// Inline: every echoed step comes here. A verbatim element is copied from
// its text as read; it is plain.
inline bool xml_io::encode(uint16_t node, char** position, const char* end, bool* plain) const {
  if (node < node_count_ && is_verbatim(node) && encode_verbatim(node, position, end)) {
    if (plain) *plain = true;
    return true;
  }
  return encode_anew(node, position, end, plain);
}

// Inline: the step loop and the doubles walk children on every step.
inline uint16_t xml_io::first_child(uint8_t kind, uint16_t parent) const {
  uint32_t begin = 0;
  uint32_t end = node_count_;
  if (parent != XML_NONE && parent != XML_NO_PARENT) {
    if (parent >= node_count_ || node_kind(parent) != XML_ELEMENT) return XML_NONE;
    begin = parent + 1u;
    end = parent + node_size(parent) + 1u;
    if (end > node_count_) end = node_count_;
  }
  for (uint32_t j = begin; j < end;) {
    uint8_t k = node_kind(static_cast<uint16_t>(j));
    if (kind == XML_ANY || k == kind) return static_cast<uint16_t>(j);
    j += (k == XML_ELEMENT ? node_size(static_cast<uint16_t>(j)) : 0) + 1u;
  }
  return XML_NONE;
}

inline uint16_t xml_io::next_sibling(uint8_t kind, uint16_t parent, uint16_t node) const {
  if (node >= node_count_) return XML_NONE;
  uint32_t end = node_count_;
  if (parent != XML_NONE && parent != XML_NO_PARENT) {
    if (parent >= node_count_ || node_kind(parent) != XML_ELEMENT) return XML_NONE;
    end = parent + node_size(parent) + 1u;
    if (end > node_count_) end = node_count_;
  }
  for (uint32_t j = node + (node_kind(node) == XML_ELEMENT ? node_size(node) : 0) + 1u; j < end;) {
    uint8_t k = node_kind(static_cast<uint16_t>(j));
    if (kind == XML_ANY || k == kind) return static_cast<uint16_t>(j);
    j += (k == XML_ELEMENT ? node_size(static_cast<uint16_t>(j)) : 0) + 1u;
  }
  return XML_NONE;
}


// Whether the zero-terminated texts a and b are equal. Inline, without a
// library call's setup: the names of steps, operations, attributes and
// objects it compares are short. Eight bytes at a time while both words
// stay in their pages: many names share a first word ("Socket...").
inline bool xml_same_text(const char* a, const char* b) {
#if !defined(READS_BYTEWISE)
  constexpr uint64_t ones = 0x0101010101010101ull;
  constexpr uint64_t highs = 0x8080808080808080ull;
  while (in_page<8>(a) && in_page<8>(b)) {
    uint64_t x, y;
    __builtin_memcpy(&x, a, 8);
    __builtin_memcpy(&y, b, 8);
    // The lowest high bit marks a's first zero byte exactly.
    uint64_t zeros = (x - ones) & ~x & highs;
    if (zeros != 0) return ((x ^ y) & (zeros ^ (zeros - 1))) == 0;
    if (x != y) return false;
    a += 8, b += 8;
  }
#endif
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// Bytewise: attribute names are a few bytes, shorter than a word compare's
// setup.
inline bool xml_same_short_text(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// Inline: every step looks up a few attributes. One walk over the
// element's own entries (the top level for XML_NONE).
inline const char* xml_io::attribute(uint16_t element, const char* name) const {
  uint32_t begin = 0;
  uint32_t end = node_count_;
  if (element != XML_NONE && element != XML_NO_PARENT) {
    if (element >= node_count_ || node_kind(element) != XML_ELEMENT) return nullptr;
    begin = element + 1u;
    end = element + node_size(element) + 1u;
    if (end > node_count_) end = node_count_;
  }
  for (uint32_t j = begin; j < end;) {
    uint32_t word = table_[j].word;
    uint8_t kind = word & 0xf;
    if (kind == XML_ELEMENT) {
      j += ((word >> 4) & 0xfff) + 1u;
      continue;
    }
    if (kind == XML_ATTR_NAME && xml_same_short_text(table_[j].text, name)) {
      // The value follows its name in the same element (the table as this
      // class keeps it, as the encoder reads it).
      if (j + 1u < node_count_) {
        uint32_t next = table_[j + 1].word;
        if ((next & 0xf) == XML_ATTR_VALUE && (next >> 20) == (word >> 20)) return table_[j + 1].text;
      }
      return nullptr;
    }
    ++j;
  }
  return nullptr;
}

inline bool xml_io::attribute_bool(uint16_t element, const char* name) const {
  const char* value = attribute(element, name);
  return value && !xml_same_text(value, "false");
}

inline uint16_t xml_io::child_element(uint16_t parent, const char* name) const {
  for (uint16_t j = first_child(XML_ELEMENT, parent); j != XML_NONE; j = next_sibling(XML_ELEMENT, parent, j)) {
    if (!name || xml_same_text(table_[j].text, name)) return j;
  }
  return XML_NONE;
}

// Copies text (at most n bytes, not beyond its zero byte) to out with
// LF, CR, '"', '&', '\'', '<', '>' written as references. No terminator.
// Returns the bytes written (at most 6 * n).
uint32_t xml_escape(const char* text, uint32_t n, char* out);

// Copies in to out replacing references (&lt; &gt; &amp; &quot; &apos; &#N;
// &#xN;); out may equal in. Writes a terminator; returns the decoded length.
uint32_t xml_decode_entities(char* out, const char* in);
