/*
 * Writes a byte buffer as one of three XML data elements. A first pass over the bytes picks the
 * form and notes whether CR LF occurs; only then is output built, so the text forms escape bytes
 * already known to be printable, and other input, such as a lone CR, goes to hex. Empty input
 * takes the attribute form.
 */
#include "foundation/step_data_element.h"

#include "foundation/xml_io.h"

namespace {

bool is_printable(uint8_t byte) { return byte >= 0x20 && byte <= 0x7e; }

bool is_blank_line(const uint8_t* bytes, uint32_t from, uint32_t to) {
  // An empty line does not count as blank, so two CR LF in a row still pass as text.
  if (to <= from) return false;
  for (uint32_t i = from; i < to; ++i) {
    if (bytes[i] != ' ') return false;
  }
  return true;
}

// Printable bytes, with line ends only as CR LF and no line of blanks alone.
bool is_text_lines(const uint8_t* bytes, uint32_t length, bool* has_crlf) {
  *has_crlf = false;
  uint32_t line_start = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (bytes[i] == '\r' && i + 1 < length && bytes[i + 1] == '\n') {
      if (is_blank_line(bytes, line_start, i)) return false;
      *has_crlf = true;
      // Steps onto the LF, which the loop then passes: for "a\r\nb", i becomes 2 and line_start 3.
      line_start = ++i + 1;
      continue;
    }
    if (!is_printable(bytes[i])) return false;
  }
  return !*has_crlf || !is_blank_line(bytes, line_start, length);
}

// Printable bytes only: no line end or zero byte reaches xml_escape.
void append_escaped(std::string& out, const uint8_t* bytes, uint32_t length, data_references references) {
  const char* text = reinterpret_cast<const char*>(bytes);
  for (uint32_t from = 0; from < length;) {
    uint32_t to = from;
    while (to < length && (references == data_references::all || text[to] != '\'')) ++to;
    const size_t at = out.size();
    out.resize(at + 6 * size_t{to - from});  // each byte escapes to at most six
    // Cuts the worst-case room back to the length really written.
    out.resize(at + xml_escape(text + from, to - from, &out[at]));
    // Reached only with keep_apostrophe: the run stopped at an apostrophe, which goes out raw.
    if (to < length) out += '\'';
    from = to + 1;
  }
}

}  // namespace

std::string step_data_element(const uint8_t* bytes, uint32_t length, data_references references) {
  bool has_crlf;
  std::string out;
  if (is_text_lines(bytes, length, &has_crlf)) {
    if (!has_crlf) {
      out = "<data data=\"";
      append_escaped(out, bytes, length, references);
      return out + "\"/>";
    }
    out = "<data type=\"text\">";
    uint32_t start = 0;
    for (uint32_t i = 0; i + 1 < length; ++i) {
      if (bytes[i] != '\r' || bytes[i + 1] != '\n') continue;
      append_escaped(out, bytes + start, i - start, references);
      out += "<crlf/>";
      start = ++i + 1;
    }
    append_escaped(out, bytes + start, length - start, references);
    return out + "</data>";
  }
  static const char digits[] = "0123456789abcdef";
  out = "<data type=\"hex\">";
  for (uint32_t i = 0; i < length; ++i) {
    // Bytes 01 to 05 give "01020304 05", with no space at either end.
    if (i > 0 && i % 4 == 0) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out + "</data>";
}
