/*
 * Decides whether a text is well formed and builds a tree of its elements and attributes on the
 * way. Bytes are first decoded into code points with their byte offsets; a checker then walks the
 * code points once with a single cursor, p_, which its methods share and move forward. Tests go
 * against the code points, while names and values are cut from the original bytes through the
 * offsets. The first rule broken returns false through the callers and ends the check. XML and
 * HTML take the same path and differ only where is_html_ is tested.
 */
#include "fuzz/xml_check.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

bool is_char(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The gaps leave out characters such as U+00D7 and U+00F7, the multiplication and division signs,
// which cannot begin a name.
bool is_name_start(uint32_t c) {
  return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_name_char(uint32_t c) {
  return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool is_space(uint32_t c) { return c == 0x20 || c == 0x9 || c == 0xA || c == 0xD; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool decode_utf8(const uint8_t* s, size_t n, std::vector<uint32_t>& out, std::vector<size_t>& at) {
  for (size_t i = 0; i < n;) {
    uint32_t c = s[i];
    // 9 marks a byte that cannot begin a sequence: a stray continuation byte, or 0xF8 and above.
    size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    // A sequence must end inside the input: E2 82 as the last two bytes has extra 2, and i + 2
    // reaches n. For a single byte the bound is n + 1, so it passes.
    if (extra == 9 || i + extra >= n + (extra == 0 ? 1 : 0)) return false;
    if (extra > 0) {
      // Keeps the payload bits of the lead byte. E2 82 AC gives 2, then 2 * 64 + 2 = 130, then 130
      // * 64 + 44 = 8364, which is U+20AC.
      c &= 0x3F >> extra;
      for (size_t k = 1; k <= extra; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return false;
        c = c << 6 | (s[i + k] & 0x3F);
      }
      // Smallest value that needs each count of extra bytes; C0 80 decodes to 0, below 0x80, and
      // is refused as overlong.
      static const uint32_t MIN[] = {0, 0x80, 0x800, 0x10000};
      if (c < MIN[extra] || (c >= 0xD800 && c <= 0xDFFF)) return false;
    }
    if (!is_char(c)) return false;
    out.push_back(c);
    at.push_back(i);
    i += extra + 1;
  }
  // One offset more than there are code points, so that a range ending at the end of the text has
  // an end offset too.
  at.push_back(n);
  return true;
}

// The elements HTML writes without an end tag.
bool is_void_element(const std::string& name) {
  static const char* const VOID[] = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
                                     "source", "track", "wbr"};
  for (const char* v : VOID) {
    if (name == v) return true;
  }
  return false;
}

// Serves one document: run() does not reset p_, and the two vectors handed to it are held by
// pointer, so they must stay unchanged while it works.
class checker {
 public:
  checker(const char* text, bool is_html) : text_(text), is_html_(is_html) {}

  bool run(const std::vector<uint32_t>& c, const std::vector<size_t>& at, xml_check_result& result) {
    c_ = &c;
    at_ = &at;
    if (is_html_) {
      if (!take_ignoring_case("<!DOCTYPE html>")) return false;
    } else if (is("<?xml") && (is_space(peek(5)) || is("<?xml?>")) && !xml_declaration()) {
      return false;
    }
    if (!misc()) return false;
    // A document type declaration left after misc() fails here, since '!' cannot begin a name.
    if (!is("<") || !is_name_start(peek(1))) return false;
    if (!element(result)) return false;
    if (!misc()) return false;
    // Anything left over, such as a second root element or stray text, makes the document
    // ill-formed.
    return p_ == c.size();
  }

 private:
  // Returns 0 past the end. decode_utf8 refuses U+0000, so 0 cannot be mistaken for a character of
  // the text, and a literal never matches across the end.
  uint32_t peek(size_t k = 0) const { return p_ + k < c_->size() ? (*c_)[p_ + k] : 0; }
  bool is(const char* literal) const {
    for (size_t k = 0; literal[k]; ++k) {
      if (peek(k) != static_cast<uint8_t>(literal[k])) return false;
    }
    return true;
  }
  // Leaves p_ alone when the literal does not match, so callers can try alternatives in turn.
  // Literals must be ASCII, as strlen then counts code points as well as bytes.
  bool take(const char* literal) {
    if (!is(literal)) return false;
    p_ += strlen(literal);
    return true;
  }
  bool take_ignoring_case(const char* literal) {
    for (size_t k = 0; literal[k]; ++k) {
      const uint32_t c = peek(k);
      // tolower is defined only for unsigned char values and EOF, so a code point beyond ASCII
      // becomes -1, which matches no literal character.
      if ((c < 0x80 ? tolower(static_cast<int>(c)) : -1) != tolower(static_cast<unsigned char>(literal[k]))) return false;
    }
    p_ += strlen(literal);
    return true;
  }
  bool spaces() {
    size_t start = p_;
    while (p_ < c_->size() && is_space(peek())) ++p_;
    return p_ > start;
  }
  // Takes code point indexes, not byte offsets. For "aéb" the offsets are 0, 1, 3, 4, so the range
  // 1 to 2 yields the two bytes of "é".
  std::string bytes(size_t from, size_t to) const { return std::string(text_ + (*at_)[from], (*at_)[to] - (*at_)[from]); }
  bool name(std::string* out) {
    if (!is_name_start(peek())) return false;
    size_t start = p_++;
    while (p_ < c_->size() && is_name_char(peek())) ++p_;
    if (out) *out = bytes(start, p_);
    return true;
  }

  bool xml_declaration() {
    p_ += 5;
    static const char* const PSEUDO[] = {"version", "encoding", "standalone"};
    // Index into PSEUDO of the earliest name still allowed. It only moves forward, so a repeated
    // name or one out of order runs it up to 3 and is refused, while "standalone" may directly
    // follow "version".
    size_t next = 0;
    for (;;) {
      bool had_space = spaces();
      if (take("?>")) return next > 0;
      std::string key;
      if (!had_space || !name(&key)) return false;
      while (next < 3 && key != PSEUDO[next]) ++next;
      if (next == 3 || (next > 0 && key == "version") || (next == 0 && key != "version")) return false;
      spaces();
      if (!take("=")) return false;
      spaces();
      uint32_t quote = peek();
      if (quote != '"' && quote != '\'') return false;
      size_t start = ++p_;
      while (p_ < c_->size() && peek() != quote) ++p_;
      if (p_ >= c_->size()) return false;
      // The end index is taken before the increment, which then steps over the closing quote.
      std::string value = bytes(start, p_++);
      // "1." and at least one digit: "1.0" and "1.10" pass, "1." and "2.0" do not.
      if (next == 0 && (value.size() < 3 || value.compare(0, 2, "1.") != 0 ||
                        value.find_first_not_of("0123456789", 2) != std::string::npos))
        return false;
      if (next == 1 && (value.empty() || !isalpha(static_cast<unsigned char>(value[0])) ||
                        value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
                            std::string::npos))
        return false;
      if (next == 2 && value != "yes" && value != "no") return false;
      ++next;
    }
  }

  bool comment() {
    p_ += 4;
    for (;;) {
      if (p_ >= c_->size()) return false;
      // "--" may appear only as part of the closing "-->", so a comment ending in "--->" is
      // refused as well.
      if (is("--")) return take("-->");
      ++p_;
    }
  }

  bool processing_instruction() {
    p_ += 2;
    std::string target;
    if (!name(&target)) return false;
    // Setting bit 0x20 folds ASCII case, so "xml" is refused as a target in any mix of cases. This
    // also rejects an XML declaration that is not at the very start.
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l')
      return false;
    if (take("?>")) return true;
    if (!spaces()) return false;
    for (;;) {
      if (p_ >= c_->size()) return false;
      if (take("?>")) return true;
      ++p_;
    }
  }

  bool misc() {
    for (;;) {
      spaces();
      if (is("<!--")) {
        if (!comment()) return false;
      } else if (is("<?")) {
        if (!processing_instruction()) return false;
      } else {
        return true;
      }
    }
  }

  bool reference() {
    ++p_;
    if (take("#x")) {
      uint32_t value = 0;
      size_t start = p_;
      // isxdigit needs a value in unsigned char range, so other code points are passed as 0, which
      // ends the digits.
      for (; isxdigit(static_cast<int>(peek() < 0x80 ? peek() : 0)); ++p_) {
        uint32_t d = peek();
        value = value * 16 + (d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
        // Held at 0x110000, just above the last code point, so that a long run of digits cannot
        // wrap round to a valid value; is_char then refuses it.
        if (value > 0x10FFFF) value = 0x110000;
      }
      return p_ > start && take(";") && is_char(value);
    }
    if (take("#")) {
      uint32_t value = 0;
      size_t start = p_;
      for (; peek() >= '0' && peek() <= '9'; ++p_) {
        value = value * 10 + (peek() - '0');
        if (value > 0x10FFFF) value = 0x110000;
      }
      return p_ > start && take(";") && is_char(value);
    }
    std::string entity;
    if (!name(&entity) || !take(";")) return false;
    return entity == "lt" || entity == "gt" || entity == "amp" || entity == "apos" || entity == "quot";
  }

  // '<' Name (S Attribute)* S? ('>' | '/>'); *empty tells which.
  bool start_tag(xml_check_element& element, bool* empty) {
    ++p_;
    if (!name(&element.name)) return false;
    for (;;) {
      bool had_space = spaces();
      if (take(">")) {
        *empty = is_html_ && is_void_element(element.name);
        return true;
      }
      if (take("/>")) {
        *empty = true;
        return true;
      }
      std::string key;
      // White space is required before each attribute but optional before the end of the tag, so
      // a="1"b="2" is refused.
      if (!had_space || !name(&key)) return false;
      for (const auto& a : element.attributes) {
        if (a.first == key) return false;
      }
      spaces();
      if (!take("=")) return false;
      spaces();
      uint32_t quote = peek();
      if (quote != '"' && quote != '\'') return false;
      size_t start = ++p_;
      for (;;) {
        if (p_ >= c_->size() || peek() == '<') return false;
        if (peek() == quote) break;
        if (peek() == '&') {
          // reference() moves past the ';' itself, so a quote written as "&quot;" does not end the
          // value.
          if (!reference()) return false;
        } else {
          ++p_;
        }
      }
      element.attributes.emplace_back(key, bytes(start, p_++));
    }
  }

  bool element(xml_check_result& result) {
    // Path from the root to the innermost open element. The pointers survive the growth of the
    // children vectors because only the innermost element gains children, and its earlier ones are
    // closed and no longer on the path.
    std::vector<xml_check_element*> open;
    bool empty = false;
    if (!start_tag(result.root, &empty)) return false;
    if (empty) return true;
    open.push_back(&result.root);
    while (!open.empty()) {
      if (p_ >= c_->size()) return false;
      if (is("</")) {
        p_ += 2;
        std::string end_name;
        // End tags must close the innermost element, so "<a><b></a>" fails: "a" is compared with
        // "b".
        if (!name(&end_name) || end_name != open.back()->name) return false;
        spaces();
        if (!take(">")) return false;
        open.pop_back();
      } else if (is("<!--")) {
        if (!comment()) return false;
      } else if (is("<![CDATA[")) {
        result.has_cdata = true;
        p_ += 9;
        while (p_ < c_->size() && !is("]]>")) ++p_;
        if (!take("]]>")) return false;
      } else if (is("<?")) {
        if (!processing_instruction()) return false;
      } else if (is("<")) {
        xml_check_element child;
        if (!start_tag(child, &empty)) return false;
        open.back()->children.push_back(std::move(child));
        if (!empty) open.push_back(&open.back()->children.back());
        // HTML's raw text elements hold anything but their own end tag.
        if (!empty && is_html_ && (open.back()->name == "style" || open.back()->name == "script")) {
          // The scan stops before the end tag and leaves it to the "</" branch above, which
          // compares the whole name and closes the element.
          const std::string end_tag = "</" + open.back()->name;
          while (p_ < c_->size() && !is(end_tag.c_str())) ++p_;
        }
      } else if (is("&")) {
        if (!reference()) return false;
      } else if (is("]]>") && !is_html_) {
        return false;
      } else {
        ++p_;
      }
    }
    return true;
  }

  const char* text_;
  bool is_html_;
  const std::vector<uint32_t>* c_ = nullptr;
  const std::vector<size_t>* at_ = nullptr;
  size_t p_ = 0;
};

}  // namespace

namespace {

xml_check_result check_document(const char* text, size_t length, bool is_html) {
  xml_check_result result;
  std::vector<uint32_t> code_points;
  std::vector<size_t> at;
  // Skips one UTF-8 byte order mark. The checker gets the same shifted pointer, since the offsets
  // count from there.
  size_t skip = length >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  if (!decode_utf8(reinterpret_cast<const uint8_t*>(text) + skip, length - skip, code_points, at)) return result;
  checker c(text + skip, is_html);
  result.is_well_formed = c.run(code_points, at, result);
  // Drops the partly built tree after a failure; has_cdata keeps what was seen up to that point.
  if (!result.is_well_formed) result.root = {};
  return result;
}

}  // namespace

xml_check_result xml_check(const char* text, size_t length) { return check_document(text, length, false); }

xml_check_result xml_check_html(const char* text, size_t length) { return check_document(text, length, true); }

bool xml_check_is_name_start(uint32_t c) { return is_name_start(c); }
bool xml_check_is_name_char(uint32_t c) { return is_name_char(c); }
