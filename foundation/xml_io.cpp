#include "foundation/xml_io.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Character classes of the scanner, one bit per role.
constexpr uint8_t CLASS_BLANK = 1;      // space, tab, line feed, carriage return
constexpr uint8_t CLASS_TAG_END = 2;    // ends a tag name: blank, '/', '>', zero
constexpr uint8_t CLASS_ATTR_END = 4;   // ends an attribute name: blank, '=', zero; '/', '>', '<', quotes as errors
constexpr uint8_t CLASS_VALUE_STOP = 8;  // stops a value scan: '"', '\'', '&', zero
// What keeps an element from being verbatim (see XML_VERBATIM).
constexpr uint8_t CLASS_NOT_NAME = 16;        // not an ASCII name character (letter, digit, '-', '.', '_', ':')
constexpr uint8_t CLASS_NAME_START = 32;      // may begin an ASCII name: letter, '_', ':'
constexpr uint8_t CLASS_VALUE_REWRITE = 64;   // written as a reference in a value, or not plain ASCII
constexpr uint8_t CLASS_TEXT_REWRITE = 128;   // ']' (may be written as "&gt;" after it), '&' or not plain ASCII

struct char_classes {
  uint8_t bits[256] = {};
  constexpr char_classes() {
    const char blanks[] = {' ', '\t', '\n', '\r'};
    for (char c : blanks) bits[static_cast<unsigned char>(c)] = CLASS_BLANK | CLASS_TAG_END | CLASS_ATTR_END;
    bits[0] = CLASS_TAG_END | CLASS_ATTR_END;
    bits[static_cast<unsigned char>('/')] = CLASS_TAG_END | CLASS_ATTR_END;
    bits[static_cast<unsigned char>('>')] = CLASS_TAG_END | CLASS_ATTR_END;
    bits[static_cast<unsigned char>('=')] = CLASS_ATTR_END;
    bits[static_cast<unsigned char>('<')] = CLASS_ATTR_END;
    bits[0] |= CLASS_VALUE_STOP;
    bits[static_cast<unsigned char>('"')] = CLASS_VALUE_STOP | CLASS_ATTR_END;
    bits[static_cast<unsigned char>('\'')] = CLASS_VALUE_STOP | CLASS_ATTR_END;
    bits[static_cast<unsigned char>('&')] = CLASS_VALUE_STOP;
    for (int c = 0; c < 256; ++c) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
      bool name = letter || (c >= '0' && c <= '9') || c == '-' || c == '.';
      if (!name) bits[c] |= CLASS_NOT_NAME;
      if (letter) bits[c] |= CLASS_NAME_START;
      bool plain = c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x80);
      if (c != 0 && !plain) bits[c] |= CLASS_VALUE_REWRITE | CLASS_TEXT_REWRITE;
    }
    const char references[] = {'\n', '\r', '"', '\'', '<', '>'};
    for (char c : references) bits[static_cast<unsigned char>(c)] |= CLASS_VALUE_REWRITE;
    bits[static_cast<unsigned char>(']')] |= CLASS_TEXT_REWRITE;
    bits[static_cast<unsigned char>('&')] |= CLASS_TEXT_REWRITE;
  }
};
constexpr char_classes CLASSES;

// The ends of the text, a full table and syntax errors: kept off the path
// that reads a complete document.
inline bool rare(bool condition) { return __builtin_expect(condition, false); }

inline bool is_class(char c, uint8_t mask) { return (CLASSES.bits[static_cast<unsigned char>(c)] & mask) != 0; }

inline char* skip_blanks(char* p) {
  while (is_class(*p, CLASS_BLANK)) ++p;
  return p;
}

inline char* scan_to(char* p, uint8_t mask) {
  while (!is_class(*p, mask)) ++p;
  return p;
}

// The same two bytes a round, the second read only when the first is not
// of the class (every mask scanned for holds the zero byte): faster on
// names, yet more instructions where the parser also checks them.
inline char* scan_to_by_pairs(char* p, uint8_t mask) {
  for (;; p += 2) {
    if (is_class(p[0], mask)) return p;
    if (is_class(p[1], mask)) return p + 1;
  }
}

// The first c at or after p, or the terminating zero byte.
inline char* find_byte(char* p, char c) {
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strchrnul(p, c);
#else
  while (*p && *p != c) ++p;
  return p;
#endif
}

// The first occurrence of the three bytes c c2 c3 at or after p, or the zero byte.
inline char* find_marker(char* p, char c, char c2, char c3) {
  for (;;) {
    p = find_byte(p, c);
    if (*p == 0 || (p[1] == c2 && (c3 == 0 || p[2] == c3))) return p;
    ++p;
  }
}

// Eight bytes at a time: words that cannot hold a byte of interest are
// passed whole; the others are looked at bytewise through the table.
constexpr uint64_t ONES = 0x0101010101010101ull;
constexpr uint64_t HIGHS = 0x8080808080808080ull;

inline uint64_t word_at(const char* p) {
  uint64_t w;
  memcpy(&w, p, sizeof w);
  return w;
}

// High bits where a byte may be zero (exact for the lowest one).
inline uint64_t maybe_zero(uint64_t x) { return (x - ONES) & ~x; }

// A byte of CLASS_VALUE_STOP or CLASS_VALUE_REWRITE may be in w: a control,
// a byte above 0x7f, '"', '&', '\'', '<' or '>' ('#' and tab pass as such).
// The high bits of its bytes that may be such a byte; the lowest is exact.
inline uint64_t value_word_stops(uint64_t w) {
  uint64_t quotes = maybe_zero((w | ONES * 0x05) ^ (ONES * 0x27));  // '"', '#', '&', '\''
  uint64_t angles = maybe_zero((w | ONES * 0x02) ^ (ONES * 0x3e));  // '<', '>'
  uint64_t below_space = (w - ONES * 0x20) & ~w;
  return (quotes | angles | below_space | w) & HIGHS;
}
inline bool value_word_may_stop(uint64_t w) { return value_word_stops(w) != 0; }

// A byte of CLASS_TEXT_REWRITE may be in w: a control (blanks pass as
// such), a byte above 0x7f, ']' or '&'.
inline bool text_word_may_rewrite(uint64_t w) {
  uint64_t specials = maybe_zero(w ^ (ONES * ']')) | maybe_zero(w ^ (ONES * '&'));
  return ((((w - ONES * 0x20) & ~w) | specials | w) & HIGHS) != 0;
}

// The first byte of class mask in [p, end), or end.
template <bool (*may_hold)(uint64_t)>
inline char* find_class(char* p, char* end, uint8_t mask) {
  for (; end - p >= 8; p += 8) {
    if (!may_hold(word_at(p))) continue;
    for (int k = 0; k < 8; ++k) {
      if (is_class(p[k], mask)) return p + k;
    }
  }
  while (p < end && !is_class(*p, mask)) ++p;
  return p;
}


// One blank alone (the line feed between two steps of a generated script)
// is passed at once.
inline char* skip_indentation(char* p) {
#if defined(READS_BYTEWISE)
  return skip_blanks(p);
#else
  if (!is_class(*p, CLASS_BLANK)) return p;
  ++p;
  for (;;) {
    if (!is_class(*p, CLASS_BLANK)) return p;
    while (in_page<8>(p)) {
      uint64_t other = word_at(p) ^ (ONES * ' ');
      if (other != 0) {
        p += __builtin_ctzll(other) / 8;
        break;
      }
      p += 8;
    }
    if (!is_class(*p, CLASS_BLANK)) return p;
    ++p;
  }
#endif
}

// The closing quote of a value, or the zero byte; notes its first '&' if a
// reference comes first, and whether encode would write the value otherwise. Short
// values are scanned bytewise; a longer one's end is found by the C
// library's vectorised search, and the value then looked over by words.
inline char* find_value_end(char* p, char quote, char** amp, bool* rewritten) {
  constexpr uint8_t STOPS = CLASS_VALUE_STOP | CLASS_VALUE_REWRITE;
#if !defined(READS_BYTEWISE)
  // Up to two words are passed whole: the first byte the word test flags
  // is exact (a '#' or a tab it lets through is looked at below), and no
  // byte before it is of the classes looked for.
  for (int i = 0; i < 2 && in_page<8>(p); ++i) {
    uint64_t flags = value_word_stops(word_at(p));
    if (flags != 0) {
      p += __builtin_ctzll(flags) / 8;
      break;
    }
    p += 8;
  }
#endif
  for (int i = 0; i < 16; ++i, ++p) {
    if (!is_class(*p, STOPS)) continue;
    if (*p == quote || *p == 0) return p;
    if (*p == '&') {
      *amp = p;
      return find_byte(p, quote);
    }
    *rewritten = true;
  }
  char* end = find_byte(p, quote);
  char* special = find_class<value_word_may_stop>(p, end, STOPS);
  if (special < end) {
    if (*special != '&') {
      *rewritten = true;
      special = static_cast<char*>(memchr(special, '&', static_cast<size_t>(end - special)));
    }
    *amp = special;
  }
  return end;
}

// The closing quote of a value, or the zero byte; notes its first '&' if a
// reference comes first. Without a source copy nothing else is looked for.
// The first bytes two at a time (p[1] is read only after p[0] was no zero
// byte), a longer value's by the C library's searches.
inline char* find_value_end_only(char* p, char quote, char** amp) {
  for (char* stop = p + 8; p < stop; p += 2) {
    if (!is_class(p[0], CLASS_VALUE_STOP)) {
      if (!is_class(p[1], CLASS_VALUE_STOP)) continue;
      ++p;
    }
    if (*p == quote || *p == 0) return p;
    if (*p == '&') {
      *amp = p;
      return find_byte(p, quote);
    }
    --p;  // the other quote: on from the byte after it
  }
  char* end = find_byte(p, quote);
  *amp = static_cast<char*>(memchr(p, '&', static_cast<size_t>(end - p)));
  return end;
}

// Whether the n bytes at a are those at b, which hold no zero byte: a
// difference at a's zero byte ends the compare there. By words while both
// stay in their pages.
inline bool same_bytes(const char* a, const char* b, uint32_t n) {
#if !defined(READS_BYTEWISE)
  for (; in_page<8>(a) && in_page<8>(b); a += 8, b += 8, n -= 8) {
    uint64_t differ = word_at(a) ^ word_at(b);
    if (n <= 8) return n == 0 || (differ << (64 - 8 * n)) == 0;
    if (differ != 0) return false;
  }
#endif
  for (; n > 0; --n, ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}

// Compares without reading past a zero byte in p, since lit holds none.
inline bool starts_with(const char* p, const char* lit) {
  while (*lit && *p == *lit) ++p, ++lit;
  return *lit == 0;
}

inline uint16_t stored_length(size_t n) { return n >= XML_LONG_TEXT ? XML_LONG_TEXT : static_cast<uint16_t>(n); }

constexpr uint32_t SIZE_ONE = 1u << 4;
constexpr uint32_t SIZE_MASK = 0xfffu << 4;

inline uint16_t parent_field(uint32_t word) { return static_cast<uint16_t>(word >> 20); }

char* put_utf8(char* out, unsigned long value) {
  if (value < 0x80) {
    *out++ = static_cast<char>(value);
  } else if (value < 0x800) {
    *out++ = static_cast<char>(0xc0 | (value >> 6));
    *out++ = static_cast<char>(0x80 | (value & 0x3f));
  } else if (value < 0x10000) {
    *out++ = static_cast<char>(0xe0 | (value >> 12));
    *out++ = static_cast<char>(0x80 | ((value >> 6) & 0x3f));
    *out++ = static_cast<char>(0x80 | (value & 0x3f));
  } else {
    *out++ = '.';
  }
  return out;
}

// Byte by byte: names are short, and name is read no further than its first
// difference (the text between begin and end holds no zero byte).
bool name_is(const char* begin, const char* end, const char* name) {
  size_t n = static_cast<size_t>(end - begin);
  for (size_t k = 0; k < n; ++k) {
    if (name[k] != begin[k]) return false;
  }
  return name[n] == 0;
}

// end without the blanks before it (an end tag may end in blanks).
const char* trim_blanks(const char* begin, const char* end) {
  while (end > begin && is_class(end[-1], CLASS_BLANK)) --end;
  return end;
}

}  // namespace

xml_io::xml_io(char* buffer) { bind(buffer); }

void xml_io::bind(char* buffer) {
  buffer_ = buffer;
  source_ = nullptr;
  reset();
}

void xml_io::reset() {
  status_ = xml_status::COMPLETE;
  resume_ = buffer_;
  scan_end_ = buffer_;
  node_count_ = 0;
  state_ = DOC_START;
  open_ = XML_NO_PARENT;
  clean_from_ = 0;
  blanks_from_ = 0;
  source_end_ = 0;
}

uint16_t xml_io::add_node(uint8_t kind, uint16_t parent, char* text, uint16_t length) {
  uint16_t index = node_count_;
  if (index >= XML_MAX_NODES) return XML_NONE;
  if (index != 0) {
    // A child of anything but an element would count into its text length.
    if (parent >= index) return XML_NONE;
    uint32_t word = table_[parent].word;
    if ((word & 0xf) != XML_ELEMENT || parent + ((word & SIZE_MASK) >> 4) + 1u != index) return XML_NONE;
  }
  uint32_t size = 0;
  if (kind != XML_ELEMENT) size = stored_length(length == 0xffff ? (text ? strlen(text) : 0) : length);
  // The outermost node's parent field says none, whatever parent was passed.
  uint32_t parent_bits = index == 0 ? XML_NO_PARENT : parent;
  table_[index].word = (kind & 0xfu) | (size << 4) | (parent_bits << 20);
  table_[index].text = text;
  table_[index].blanks = 0;
  for (uint16_t a = parent; a < index; a = parent_field(table_[a].word)) {
    table_[a].word = (table_[a].word + SIZE_ONE) & ~(XML_VERBATIM | XML_BLANKS_DROPPED);
  }
  // Nor may the elements the parser has open become verbatim.
  if (buffer_) mark_rewritten(static_cast<uint32_t>(scan_end_ - buffer_));
  node_count_ = index + 1;
  return index;
}

void xml_io::close_node(uint16_t index) {
  if (index < node_count_) table_[index].word |= XML_CLOSED;
}

uint16_t xml_io::parent_of(uint16_t index) const {
  return index < node_count_ ? parent_field(table_[index].word) : XML_NO_PARENT;
}

uint32_t xml_io::node_length(uint16_t i) const {
  if (node_kind(i) == XML_ELEMENT) return static_cast<uint32_t>(strlen(table_[i].text));
  uint16_t size = node_size(i);
  return size == XML_LONG_TEXT ? static_cast<uint32_t>(strlen(table_[i].text)) : size;
}



// One pass of the loop reads one token from the resume point: it adds the
// token's nodes, moves the resume point behind it and sets the next state;
// or it sets the status and leaves the resume point at the token, so that
// zero bytes are only ever written before the resume point. The state stays
// in a local so that each transition jumps straight to the next state's case.
//
// The parser appends its entries itself, by the rules of add_node: the open
// element's subtree always ends the table, so each entry can go under it.
// Rather than raising every ancestor's size per entry, it sets an element's
// size when its end is read, and those of the elements still open when the
// call returns; until then only the parser sees the table.
xml_status xml_io::parse() {
  // The text appended since the last call is copied as it stands, before
  // the parser writes into it.
  if (source_) {
    // In one pass, zero byte included (the copy has room for it, as the
    // buffer has).
#if defined(__GLIBC__)
    char* copied_end = stpcpy(source_ + source_end_, buffer_ + source_end_);
    source_end_ = static_cast<uint32_t>(copied_end - source_);
#else
    size_t appended = strlen(buffer_ + source_end_);
    memcpy(source_ + source_end_, buffer_ + source_end_, appended);
    source_end_ += static_cast<uint32_t>(appended);
#endif
    return parse_text<true>();
  }
  return parse_text<false>();
}

// KEEP: a source copy is kept, so the parser notes what keeps elements from
// being verbatim; without one it notes nothing and flags no element.
template <bool KEEP>
xml_status xml_io::parse_text() {
  xml_status status = xml_status::COMPLETE;
  uint8_t state = state_;
  char* token = resume_;  // start of the token being read
  char* p = token;        // cursor
  // Wider than the fields they come from: no zero extension at each use.
  uint32_t count = node_count_;
  uint32_t open = open_;

  auto add = [&](uint32_t kind_and_flags, char* text, size_t length) {
    table_[count].word = kind_and_flags | (static_cast<uint32_t>(stored_length(length)) << 4) |
                         (static_cast<uint32_t>(open) << 20);
    table_[count].text = text;
    return count++;
  };
  auto set_size = [&](uint32_t element) {
    table_[element].word = (table_[element].word & ~SIZE_MASK) | (static_cast<uint32_t>(count - 1 - element) << 4);
  };
  // Dirt at q: the elements open now are not verbatim.
  auto rewritten_at = [&](const char* q) {
    if (KEEP) mark_rewritten(static_cast<uint32_t>(q - buffer_));
  };
  // Whether an element named at text, closed now, is verbatim: its '<' (the
  // byte before its name) lies after every dirt read so far.
  auto verbatim_flag = [&](const char* text) {
    if (!KEEP) return 0u;
    uint32_t at = static_cast<uint32_t>(text - buffer_);
    if (at <= clean_from_) return 0u;
    return at > blanks_from_ ? XML_VERBATIM : XML_VERBATIM | XML_BLANKS_DROPPED;
  };
  // The end of the name at q, the first byte of class ends; one that is not
  // an ASCII XML name is not written as it stands.
  auto scan_name = [&](char* q, uint8_t ends) {
    if (!KEEP) return scan_to_by_pairs(q, ends);
    if (*q != 0 && !is_class(*q, CLASS_NAME_START)) rewritten_at(q);
    char* name_end = scan_to(q, CLASS_NOT_NAME);
    if (!is_class(*name_end, ends)) {
      rewritten_at(name_end);
      name_end = scan_to(name_end, ends);
    }
    return name_end;
  };
  auto close_open_element = [&] {
    set_size(open);
    table_[open].word |= XML_CLOSED | verbatim_flag(table_[open].text);
    open = parent_field(table_[open].word);
    state = open == XML_NO_PARENT ? DONE : CONTENT;
  };
  // Nothing of the token is written, so the document stays a consistent
  // incomplete one that goes on once room was made.
  auto table_full = [&] {
    status = xml_status::TABLE_FULL;
    p = token + strlen(token);
  };

  // Nodes added by hand after the open element's subtree leave the parser
  // no place for what it reads next.
  if (state != DONE && open != XML_NO_PARENT && (open >= count || open + node_size(open) + 1u != count)) {
    status = xml_status::NODES_AFTER_OPEN;
  }

  while (status == xml_status::COMPLETE && state != DONE) {
    switch (state) {
      // Also entered after a processing instruction or a comment before the
      // outermost element. A text that ends here is NO_ELEMENT rather than
      // INCOMPLETE, so that a caller tells an empty or blank text from a
      // cut document; nothing is consumed, so the text may still be
      // completed and parsed again.
      case DOC_START: {
        if (rare(*p == 0)) {
          status = xml_status::NO_ELEMENT;
          break;
        }
        if (p == buffer_ && static_cast<unsigned char>(p[0]) == 0xef && static_cast<unsigned char>(p[1]) == 0xbb &&
            static_cast<unsigned char>(p[2]) == 0xbf) {
          p += 3;
        }
        p = skip_blanks(p);
        if (*p != '<') {
          status = *p == 0 ? xml_status::NO_ELEMENT : xml_status::BAD_PROLOG;
          break;
        }
        open = XML_NO_PARENT;
        token = ++p;
        state = MARKUP;
        break;
      }

      case MARKUP: {
        bool in_prolog = open == XML_NO_PARENT;
        // Most tags are start tags: one look tells.
        bool bang = *p == '!';
        if (bang && p[1] == '-' && p[2] == '-') {
          rewritten_at(p);
          token = p += 3;
          state = COMMENT;
          break;
        }
        if (bang && starts_with(p, "![CDATA[")) {
          // Character data has no place outside the outermost element.
          if (in_prolog) {
            status = xml_status::BAD_CDATA;
            break;
          }
          rewritten_at(p);
          char* text = p + 8;
          char* end = find_marker(text, ']', ']', '>');
          if (rare(*end == 0)) {
            status = xml_status::INCOMPLETE;
            p = end;
            break;
          }
          if (rare(count >= XML_MAX_NODES)) {
            table_full();
            break;
          }
          *end = 0;
          add(XML_TEXT, text, static_cast<size_t>(end - text));
          token = p = end + 3;
          state = CONTENT;
          break;
        }
        // A processing instruction is skipped like a comment, in content too.
        // Its end is looked for from the second byte after "<?".
        if (rare(*p == '?')) {
          rewritten_at(p);
          if (p[1] == 0) {
            status = xml_status::INCOMPLETE;
            p += 1;
            break;
          }
          token = p += 2;
          state = INSTRUCTION;
          break;
        }
        // A start tag; its name may be empty (before '/' or '>') or start
        // with '!'. One that ends in another blank than a space is not
        // written as it stands.
        char* end = scan_name(p, CLASS_TAG_END);
        char delimiter = *end;
        // Most names end in '>' or a space, which none of the checks below
        // stops at.
        if (rare(delimiter != '>' && (delimiter != ' ' || end == p))) {
          // A '<' followed by a blank is a '<' in text ("a < b"), not a tag.
          if (end == p && is_class(delimiter, CLASS_BLANK)) {
            status = xml_status::BAD_START_TAG;
            p = end;
            break;
          }
          if (delimiter != ' ' && is_class(delimiter, CLASS_BLANK)) rewritten_at(end);
          if (delimiter == 0 || (delimiter == '/' && end[1] == 0)) {
            status = xml_status::INCOMPLETE;
            p = end + (delimiter == '/');
            break;
          }
          if (delimiter == '/' && end[1] != '>') {
            status = xml_status::BAD_START_TAG;
            p = end;
            break;
          }
        }
        // A second outermost element (after nodes added by hand) has no place.
        if (rare(in_prolog && count != 0)) {
          status = xml_status::SECOND_ELEMENT;
          break;
        }
        if (rare(count >= XML_MAX_NODES)) {
          table_full();
          break;
        }
        *end = 0;
        if (delimiter == '/') {
          add(XML_ELEMENT | XML_CLOSED | verbatim_flag(p), p, 0);
          token = p = end + 2;
          state = in_prolog ? DONE : CONTENT;
          break;
        }
        open = add(XML_ELEMENT | XML_NAME_LENGTH, p, 0);
        table_[open].blanks = static_cast<uint32_t>(end - p);
        token = p = end + 1;
        state = delimiter == '>' ? CONTENT : ATTRIBUTES;
        break;
      }

      // The resume point stays on the last two bytes, which may begin "-->".
      case COMMENT: {
        char* end = find_marker(p, '-', '-', '>');
        if (rare(*end == 0)) {
          status = xml_status::INCOMPLETE;
          if (end - 2 > token) token = end - 2;
          p = end;
          break;
        }
        token = p = end + 3;
        state = open == XML_NO_PARENT ? DOC_START : CONTENT;
        break;
      }

      // The resume point stays on the last byte, which may begin "?>".
      case INSTRUCTION: {
        char* end = find_marker(p, '?', '>', 0);
        if (rare(*end == 0)) {
          status = xml_status::INCOMPLETE;
          if (end - 1 > token) token = end - 1;
          p = end;
          break;
        }
        token = p = end + 2;
        state = open == XML_NO_PARENT ? DOC_START : CONTENT;
        break;
      }

      // The name in an end tag is compared with the open element's only on
      // request.
      case END_TAG: {
        if (rare(*p != '/')) {
          status = xml_status::BAD_END_TAG;
          break;
        }
        // Most end tags repeat the open element's name exactly: with its
        // length known, one compare and the byte after it tell. A name holds
        // no zero byte and no '>', so the compare stops inside the text and
        // the '>' after it is the first.
        if (table_[open].word & XML_NAME_LENGTH) {
          uint32_t length = table_[open].blanks;
          char* close = p + 1 + length;
          if (__builtin_expect(same_bytes(p + 1, table_[open].text, length) && *close == '>', true)) {
            *close = 0;
            token = p = close + 1;
            close_open_element();
            break;
          }
        }
        char* end = p + 1;
        if (!KEEP && !check_end_tags_) {
          // Nothing to compare: the end tag's '>' is all that is looked for.
          while (*end != '>' && *end != 0) ++end;
          if (rare(*end == 0)) {
            status = xml_status::INCOMPLETE;
            p = end;
            break;
          }
          *end = 0;
          token = p = end + 1;
          close_open_element();
          break;
        }
        // Else read along the name.
        const char* name = table_[open].text;
#if !defined(READS_BYTEWISE)
        // Eight bytes at a time, up to the name's zero byte or the first
        // byte that differs, where the bytewise loop below would stop.
        while (in_page<8>(name) && in_page<8>(end)) {
          uint64_t x = word_at(name);
          uint64_t differ = x ^ word_at(end);
          uint64_t zeros = maybe_zero(x) & HIGHS;
          uint64_t stops = zeros | differ;
          if (stops == 0) {
            name += 8, end += 8;
            continue;
          }
          uint32_t k = static_cast<uint32_t>(__builtin_ctzll(stops)) / 8;
          name += k, end += k;
          break;
        }
#endif
        while (*name != 0 && *end == *name) ++end, ++name;
        bool exact = *name == 0 && *end == '>';
        while (*end != '>' && *end != 0) ++end;
        if (rare(*end == 0)) {
          status = xml_status::INCOMPLETE;
          p = end;
          break;
        }
        if (rare(!exact)) {
          rewritten_at(p);
          if (check_end_tags_ && !name_is(p + 1, trim_blanks(p + 1, end), table_[open].text)) {
            status = xml_status::END_TAG_MISMATCH;
            break;
          }
        }
        *end = 0;
        token = p = end + 1;
        close_open_element();
        break;
      }

      case ATTRIBUTES: {
        // Written as it stands: one space before each attribute (the one
        // after the name included), none before the tag's end.
        char* blanks = p;
        p = skip_blanks(p);
        if (KEEP && *p != 0) {
          bool tag_end = *p == '>' || *p == '/';
          bool after_value = (table_[count - 1].word & 0xf) == XML_ATTR_VALUE;
          bool as_written = !after_value ? p == blanks && !tag_end
                            : tag_end    ? p == blanks
                                         : p == blanks + 1 && *blanks == ' ';
          if (!as_written) rewritten_at(blanks);
        }
        if (*p == '>') {
          token = ++p;
          state = CONTENT;
          break;
        }
        if (*p == '/') {
          if (p[1] == '>') {
            token = p += 2;
            close_open_element();
          } else if (rare(p[1] == 0)) {
            status = xml_status::INCOMPLETE;
            p += 1;
          } else {
            status = xml_status::BAD_START_TAG;
          }
          break;
        }
        // A blank or '=' ends a name, so a blank before '=' leaves the '='
        // where a quote must stand. A byte of the tag's own syntax ('/',
        // '>', '<', a quote) ends it as an error there: a name run on from
        // a broken value or a lost '>' would swallow the text up to the
        // next blank and fail only at the next '<', a later step's.
        char* end = scan_name(p, CLASS_ATTR_END);
        if (rare(*end != '=' && *end != 0)) {
          if (!is_class(*end, CLASS_BLANK)) {
            status = xml_status::BAD_ATTRIBUTE;
            p = end;
            break;
          }
          rewritten_at(end);
        }
        // A name the element already has is not written again.
        for (uint32_t k = open + 1; KEEP && *end != 0 && k < count; ++k) {
          if ((table_[k].word & 0xf) == XML_ATTR_NAME && name_is(p, end, table_[k].text)) {
            rewritten_at(p);
            break;
          }
        }
        if (rare(*end == 0)) {
          status = xml_status::INCOMPLETE;
          p = end;
          break;
        }
        if (rare(count >= XML_MAX_NODES)) {
          table_full();
          break;
        }
        *end = 0;
        add(XML_ATTR_NAME, p, static_cast<size_t>(end - p));
        token = p = end + 1;
        state = ATTR_VALUE;
        break;
      }

      case ATTR_VALUE: {
        if (is_class(*p, CLASS_BLANK)) rewritten_at(p);
        p = skip_blanks(p);
        char quote = *p;
        if (quote == '\'') rewritten_at(p);
        if (rare(quote != '"' && quote != '\'')) {
          status = quote == 0 ? xml_status::INCOMPLETE : xml_status::BAD_ATTRIBUTE;
          break;
        }
        char* value = p + 1;
        char* amp = nullptr;
        bool rewritten = false;
        char* end = KEEP ? find_value_end(value, quote, &amp, &rewritten) : find_value_end_only(value, quote, &amp);
        if (amp || rewritten) rewritten_at(value);
        if (rare(*end == 0)) {
          status = xml_status::INCOMPLETE;
          p = end;
          break;
        }
        if (rare(count >= XML_MAX_NODES)) {
          table_full();
          break;
        }
        *end = 0;
        // Decoded from the first '&': the bytes before it stay as they are.
        if (amp) xml_decode_entities(amp, amp);
        // The size is the value's length as it stood in the text.
        add(XML_ATTR_VALUE, value, static_cast<size_t>(end - value));
        token = p = end + 1;
        state = ATTRIBUTES;
        break;
      }

      // Every tag in content is preceded by a text node, empty when only
      // blanks came before it; a text is taken whole once its '<' and the
      // byte after it have arrived. The blanks before it are never part of
      // it, so the resume point moves past them.
      case CONTENT: {
        char* text = skip_indentation(p);
        // Blanks before a text are never written: a verbatim element's copy
        // leaves them out.
        if (KEEP && text != p) mark_blanks(static_cast<uint32_t>(p - buffer_));
        char* end = *text == '<' ? text : find_byte(text, '<');
        if (KEEP && end != text) {
          char* rewrite = find_class<text_word_may_rewrite>(text, end, CLASS_TEXT_REWRITE);
          if (rewrite < end) rewritten_at(rewrite);
        }
        if (rare(*end == 0 || end[1] == 0)) {
          status = xml_status::INCOMPLETE;
          token = text;
          p = end + (*end != 0);
          break;
        }
        if (rare(count >= XML_MAX_NODES)) {
          table_full();
          break;
        }
        *end = 0;
        uint32_t added = add(XML_TEXT, text, static_cast<size_t>(end - text));
        if (KEEP) table_[added].blanks = static_cast<uint32_t>(text - p);
        token = p = end + 1;
        state = *p == '/' ? END_TAG : MARKUP;
        break;
      }

      default:
        state = DONE;
        break;
    }
  }
  // Told apart only here, outside the loop: a table of open elements alone.
  if (status == xml_status::TABLE_FULL && open_elements_fill(static_cast<uint16_t>(open), static_cast<uint16_t>(count))) status = xml_status::TOO_DEEP;
  if (count != node_count_) {
    node_count_ = static_cast<uint16_t>(count);
    for (uint32_t a = open; a < count; a = parent_field(table_[a].word)) set_size(a);
  }
  open_ = static_cast<uint16_t>(open);
  status_ = status;
  state_ = state;
  resume_ = token;
  scan_end_ = p;
  return status;
}

bool xml_io::open_elements_fill(uint16_t open, uint16_t count) const {
  uint32_t depth = 0;
  for (uint16_t e = open; e < count; e = parent_field(table_[e].word)) ++depth;
  return depth == count;
}

const char* xml_io::mismatched_name(uint32_t* length) const {
  const char* name = scan_end_ + 1;
  *length = static_cast<uint32_t>(strcspn(name, " \t\r\n>"));
  return name;
}

const char* xml_status_name(xml_status status) {
  switch (status) {
    case xml_status::COMPLETE:
      return "COMPLETE";
    case xml_status::INCOMPLETE:
      return "INCOMPLETE";
    case xml_status::NO_ELEMENT:
      return "NO_ELEMENT";
    case xml_status::TABLE_FULL:
      return "TABLE_FULL";
    case xml_status::TOO_DEEP:
      return "TOO_DEEP";
    case xml_status::BAD_PROLOG:
      return "BAD_PROLOG";
    case xml_status::BAD_CDATA:
      return "BAD_CDATA";
    case xml_status::BAD_START_TAG:
      return "BAD_START_TAG";
    case xml_status::BAD_ATTRIBUTE:
      return "BAD_ATTRIBUTE";
    case xml_status::BAD_END_TAG:
      return "BAD_END_TAG";
    case xml_status::END_TAG_MISMATCH:
      return "END_TAG_MISMATCH";
    case xml_status::SECOND_ELEMENT:
      return "SECOND_ELEMENT";
    case xml_status::NODES_AFTER_OPEN:
      return "NODES_AFTER_OPEN";
  }
  return "?";
}

namespace {

// n bytes from from to to; the runs between the blanks of an indented step
// are short, so they go without a library call (which would also make the
// copy's caller keep its values in registers a call preserves).
inline void copy_run(char* to, const char* from, size_t n) {
  if (n > 16) {
    // Sixteen bytes at a time, the last block ending with the run.
    char block[16];
    for (size_t k = 0; k + 16 < n; k += 16) {
      memcpy(block, from + k, 16);
      memcpy(to + k, block, 16);
    }
    memcpy(block, from + n - 16, 16);
    memcpy(to + n - 16, block, 16);
  } else if (n >= 8) {
    uint64_t a, b;
    memcpy(&a, from, 8);
    memcpy(&b, from + n - 8, 8);
    memcpy(to, &a, 8);
    memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, from, 4);
    memcpy(&b, from + n - 4, 4);
    memcpy(to, &a, 4);
    memcpy(to + n - 4, &b, 4);
  } else {
    for (size_t k = 0; k < n; ++k) to[k] = from[k];
  }
}

// The whole text of an element without blanks to leave out, zero byte after.
__attribute__((noinline)) bool copy_whole(char* out, const char* from, size_t n, char** position) {
  memcpy(out, from, n);
  out[n] = 0;
  *position = out + n;
  return true;
}

// The blanks right before text_at that a verbatim copy leaves out, found
// back from it when the parser did not count them (a parse that resumed at
// the text saw none): they follow the '>' of a tag, at or after run.
const char* blanks_before(const char* run, const char* text_at) {
  const char* blanks = text_at;
  // An indentation's spaces eight at a time, from its end (the last byte of
  // a word read is its highest).
  while (blanks - run >= 8) {
    uint64_t w;
    memcpy(&w, blanks - 8, 8);
    uint64_t other = w ^ 0x2020202020202020ull;
    if (other == 0) {
      blanks -= 8;
      continue;
    }
    blanks -= __builtin_clzll(other) / 8;
    break;
  }
  while (blanks > run && is_class(blanks[-1], CLASS_BLANK)) --blanks;
  return blanks;
}

// The runs of an element's text from run up to stop, each leaving out the
// blanks before one of its texts, from entry on up to tail (a text, so the
// search for the next text needs no other bound); zero byte after. Those
// blanks follow the '>' of a tag (nothing else stands before a text of a
// verbatim element) and reach up to the text; the parser counted them when
// it read them right after the tag's '>'. Where it did not, Counted gives
// up (false, nothing written to keep) and the general copy finds them back.
template <bool Counted>
__attribute__((always_inline)) inline bool copy_runs(const xml_node* entry, const xml_node* tail, const char* run,
                                                     const char* stop, ptrdiff_t shift, char* out, char** position) {
  run += shift;
  char* o = out;
  for (;; ++entry) {
    while ((entry->word & 0xf) != XML_TEXT) ++entry;
    const char* text_at = entry->text + shift;
    const char* blanks = text_at - entry->blanks;
    if (Counted) {
      if (blanks[-1] != '>') return false;
    } else if (!(blanks > run && blanks[-1] == '>')) {
      blanks = blanks_before(run, text_at);
    }
    size_t length_before = static_cast<size_t>(blanks - run);
    copy_run(o, run, length_before);
    o += length_before;
    run = text_at;
    if (entry == tail) break;
  }
  size_t rest = static_cast<size_t>(stop + shift - run);
  copy_run(o, run, rest);
  o += rest;
  *o = 0;
  *position = o;
  return true;
}

}  // namespace

// The element's text as read runs from its '<' to the end of its end tag,
// or of its "/>" when nothing but attributes follows its name; it is found
// from the entry that ends its subtree. Members are read into locals first:
// the copies' stores could otherwise alias them.
bool xml_io::encode_verbatim_any(uint16_t element, char** position, const char* end) const {
  const char* source = source_;
  const xml_node* head = table_ + element;
  uint32_t last = element + ((head->word & SIZE_MASK) >> 4);
  if (!source || last >= node_count_) return false;
  const xml_node* tail = table_ + last;
  const uint32_t tail_word = tail->word;
  const uint8_t tail_kind = tail_word & 0xf;
  const char* name = head->text;
  const char* stop;
  if (last != element && tail_kind == XML_TEXT && parent_field(tail_word) == element) {
    // The name ends where the entry after it begins: one space before an
    // attribute, '>' before a text and its blanks.
    const xml_node* first = head + 1;
    size_t name_length;
    if ((first->word & 0xf) == XML_ATTR_NAME) {
      name_length = static_cast<size_t>(first->text - 1 - name);
    } else if ((first->word & 0xf) == XML_TEXT && first->text[-1 - static_cast<ptrdiff_t>(first->blanks)] == 0) {
      name_length = static_cast<size_t>(first->text - first->blanks - 1 - name);
    } else {
      name_length = strlen(name);
    }
    uint32_t size = (tail_word & SIZE_MASK) >> 4;
    size_t length = size == XML_LONG_TEXT ? strlen(tail->text) : size;
    stop = tail->text + length + 3 + name_length;  // "</", the name, '>'
  } else if (last == element) {
    stop = name + strlen(name) + 2;  // "/>"
  } else if (tail_kind == XML_ATTR_VALUE && parent_field(tail_word) == element) {
    uint32_t size = (tail_word & SIZE_MASK) >> 4;
    size_t length = size == XML_LONG_TEXT ? strlen(tail->text) : size;
    stop = tail->text + length + 3;  // '"' and "/>"
  } else {
    return false;
  }
  const char* begin = name - 1;
  size_t n = static_cast<size_t>(stop - begin);
  if (static_cast<size_t>(begin - buffer_) + n > source_end_) return false;
  char* out = *position;
  if (end && (end <= out || n >= static_cast<size_t>(end - out))) return false;
  const ptrdiff_t shift = source - buffer_;
  if (!(head->word & XML_BLANKS_DROPPED) || tail_kind != XML_TEXT) return copy_whole(out, begin + shift, n, position);
  return copy_runs<false>(head + 1, tail, begin, stop, shift, out, position);
}

// The common case in few registers and without calls but for the whole
// copy: an element with content whose last text is short, its name ended
// by the entry after it, and every indentation counted by the parser.
// Anything else is left to encode_verbatim_any, which starts over.
bool xml_io::encode_verbatim(uint16_t element, char** position, const char* end) const {
  const char* source = source_;
  const xml_node* head = table_ + element;
  const uint32_t head_word = head->word;
  const uint32_t last = element + ((head_word & SIZE_MASK) >> 4);
  if (!source || last >= node_count_) return false;
  const xml_node* tail = table_ + last;
  const uint32_t tail_word = tail->word;
  const uint32_t tail_size = (tail_word & SIZE_MASK) >> 4;
  const xml_node* first = head + 1;
  // A text of the element's own (so not the element itself) ends it.
  constexpr uint32_t KIND_AND_PARENT = 0xfffu << 20 | 0xfu;
  if ((tail_word & KIND_AND_PARENT) != (static_cast<uint32_t>(element) << 20 | XML_TEXT) ||
      tail_size == XML_LONG_TEXT || (first->word & 0xf) != XML_ATTR_NAME) {
    return encode_verbatim_any(element, position, end);
  }
  const char* name = head->text;
  // "</", the name (up to the space before the first attribute), '>'.
  const char* stop = tail->text + tail_size + 2 + (first->text - name);
  const char* begin = name - 1;
  const size_t n = static_cast<size_t>(stop - begin);
  if (static_cast<size_t>(begin - buffer_) + n > source_end_) return false;
  char* out = *position;
  if (end && (end <= out || n >= static_cast<size_t>(end - out))) return false;
  const ptrdiff_t shift = source - buffer_;
  if (!(head_word & XML_BLANKS_DROPPED)) return copy_whole(out, begin + shift, n, position);
  return copy_runs<true>(first + 1, tail, begin, stop, shift, out, position) ||
         encode_verbatim_any(element, position, end);
}

void xml_io::keep_source(char* copy) {
  source_ = copy;
  reset();
}

uint32_t xml_decode_entities(char* out, const char* in) {
  char* o = out;
  for (;;) {
    while (*in && *in != '&') *o++ = *in++;
    if (*in == 0) break;
    // The common references are told by their bytes up to the ';', read
    // one by one (none past a zero byte).
    const char* name = in + 1;
#if !defined(READS_BYTEWISE)
    // By one word where it stays in its page: bytes past a zero byte only
    // fail the compares.
    if (in_page<8>(name)) {
      constexpr uint32_t LT = 'l' | 't' << 8 | ';' << 16;
      constexpr uint32_t GT = 'g' | 't' << 8 | ';' << 16;
      constexpr uint32_t AMP = 'a' | 'm' << 8 | 'p' << 16 | static_cast<uint32_t>(';') << 24;
      constexpr uint64_t QUOT = 'q' | 'u' << 8 | 'o' << 16 | static_cast<uint64_t>('t') << 24 | static_cast<uint64_t>(';') << 32;
      uint64_t w = word_at(name);
      uint32_t three = static_cast<uint32_t>(w) & 0xffffff;
      if (three == LT || three == GT) {
        *o++ = three == LT ? '<' : '>';
        in = name + 3;
        continue;
      }
      if (static_cast<uint32_t>(w) == AMP) {
        *o++ = '&';
        in = name + 4;
        continue;
      }
      if ((w & 0xffffffffffull) == QUOT) {
        *o++ = '"';
        in = name + 5;
        continue;
      }
    }
#endif
    if ((name[0] == 'l' || name[0] == 'g') && name[1] == 't' && name[2] == ';') {
      *o++ = name[0] == 'l' ? '<' : '>';
      in = name + 3;
      continue;
    }
    if (name[0] == 'a' && name[1] == 'm' && name[2] == 'p' && name[3] == ';') {
      *o++ = '&';
      in = name + 4;
      continue;
    }
    if (name[0] == 'q' && name[1] == 'u' && name[2] == 'o' && name[3] == 't' && name[4] == ';') {
      *o++ = '"';
      in = name + 5;
      continue;
    }
    const char* semi = name;
    while (*semi && *semi != ';') ++semi;
    if (*semi == 0) {
      // An unterminated reference stays as it is.
      while (*in) *o++ = *in++;
      break;
    }
    // The reference is read before anything is written over it: o never
    // passes the input position.
    if (name[0] == '#') {
      unsigned long value = name[1] == 'x' ? strtoul(name + 2, nullptr, 16) : strtoul(name + 1, nullptr, 10);
      o = put_utf8(o, value);
    } else {
      // Of the predefined names only "apos" is left; any other stands for
      // '&' alone.
      *o++ = semi - name == 4 && memcmp(name, "apos", 4) == 0 ? '\'' : '&';
    }
    in = semi + 1;
  }
  *o = 0;
  return static_cast<uint32_t>(o - out);
}

