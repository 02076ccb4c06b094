// Fuzz target for the text codecs and the XML reference and escape routines.
// Input: a byte choosing the routine, a byte of parameters, then the text or
// data. Every output goes to an exactly sized heap buffer, so a write past
// the output shows under AddressSanitizer; each result is checked against
// what the routine promises:
//   0 xml_decode_entities: the same in place as into another buffer, never
//     longer than the input, and equal to a plain reading of the rules;
//   1 base64_encode: 4 * ceil(n / 3) characters of the alphabet that decode
//     back to the data;
//   2 hex_decode: at most the capacity the parameter byte gives, each byte
//     the value of its digit pair, end on the first character not decoded,
//     and zero fill up to the capacity when asked; without zero fill
//     hex_decode_within the same;
//   3 url_form_encode: at most URL_FORM_MAX characters that decode back to a
//     prefix of the text, cut only where the next character does not fit;
//   4 xml_escape: at most 6 * n characters that unescape to the text's first
//     n bytes, or to the text when its zero byte comes first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/codecs.h"
#include "foundation/xml_io.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void put_utf8(std::string& out, unsigned long value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | value >> 6);
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | value >> 12);
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += '.';
  }
}

// References read as the rules say: from '&' to the next ';'.
std::string decoded_references(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '&') {
      out += in[i++];
      continue;
    }
    size_t semi = in.find(';', i);
    if (semi == std::string::npos) return out + in.substr(i);
    const std::string name = in.substr(i + 1, semi - i - 1);
    if (!name.empty() && name[0] == '#') {
      const bool is_hex = name.size() > 1 && name[1] == 'x';
      put_utf8(out, strtoul(name.c_str() + (is_hex ? 2 : 1), nullptr, is_hex ? 16 : 10));
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else {
      out += '&';
    }
    i = semi + 1;
  }
  return out;
}

void check_decode_entities(const std::string& text) {
  const std::string expected = decoded_references(text);
  std::unique_ptr<char[]> out(new char[text.size() + 1]);
  const uint32_t length = xml_decode_entities(out.get(), text.c_str());
  check(length == expected.size() && length <= text.size());
  check(memcmp(out.get(), expected.data(), length) == 0 && out[length] == 0);
  std::unique_ptr<char[]> in_place(new char[text.size() + 1]);
  memcpy(in_place.get(), text.c_str(), text.size() + 1);
  check(xml_decode_entities(in_place.get(), in_place.get()) == length);
  check(memcmp(in_place.get(), expected.data(), length) == 0);
}

void check_base64(const uint8_t* data, size_t size) {
  static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t expected = 4 * ((size + 2) / 3);
  std::unique_ptr<char[]> out(new char[expected + 1]);
  check(base64_encode(data, static_cast<int>(size), out.get()) == static_cast<int>(expected));
  check(out[expected] == 0);
  std::string back;
  for (size_t g = 0; g < expected; g += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = out[g + k];
      const char* at = c == '=' ? nullptr : strchr(ALPHABET, c);
      check(c == '=' ? g + 4 == expected && k >= 2 : at != nullptr && c != 0);
      if (c == '=') ++pad;
      v = v << 6 | (at ? static_cast<uint32_t>(at - ALPHABET) : 0);
    }
    for (int k = 0; k < 3 - pad; ++k) back += static_cast<char>(v >> (16 - 8 * k));
  }
  check(back.size() == size && memcmp(back.data(), data, size) == 0);
}

void check_hex_decode(const std::string& text, uint8_t parameters) {
  const unsigned capacity = parameters & 0x7f;
  const bool zero_fill = (parameters & 0x80) != 0;
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity ? capacity : 1]);
  const char* end = nullptr;
  const unsigned n = hex_decode(text.c_str(), &end, out.get(), capacity, zero_fill);
  check(n <= capacity);
  for (unsigned i = 0; i < n; ++i) {
    check(out[i] == (hex_digit(text[2 * i]) << 4 | hex_digit(text[2 * i + 1])));
  }
  // Stopped at a character that is not a digit, on the second of a broken
  // pair, or with the capacity used up.
  const size_t stop = static_cast<size_t>(end - text.c_str());
  check(stop == 2 * n || (stop == 2 * n + 1 && hex_digit(text[2 * n]) >= 0 && hex_digit(text[stop]) < 0));
  check(n == capacity || hex_digit(text[stop]) < 0);
  if (zero_fill) {
    for (unsigned i = n; i < capacity; ++i) check(out[i] == 0);
  } else {
    // The reading by pairs agrees on result, end and bytes, with the
    // readable bounds at any length of the text (a copy sized to it).
    const size_t within = parameters % (text.size() + 1);
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    std::unique_ptr<uint8_t[]> again(new uint8_t[capacity ? capacity : 1]);
    memcpy(again.get(), out.get(), capacity);
    const char* again_end = nullptr;
    check(hex_decode_within(copy.get(), copy.get() + within, &again_end, again.get(), capacity) == n);
    check(again_end - copy.get() == end - text.c_str());
    check(memcmp(again.get(), out.get(), capacity) == 0);
  }
}

void check_url_form_encode(const std::string& text) {
  std::unique_ptr<char[]> out(new char[URL_FORM_MAX + 1]);
  const int n = url_form_encode(text.c_str(), out.get());
  check(n >= 0 && n <= URL_FORM_MAX && out[n] == 0 && strlen(out.get()) == static_cast<size_t>(n));
  size_t taken = 0;
  for (int i = 0; i < n; ++taken) {
    const unsigned char c = static_cast<unsigned char>(text[taken]);
    check(taken < text.size());
    if (isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      check(out[i++] == static_cast<char>(c));
    } else if (c == ' ') {
      check(out[i++] == '+');
    } else {
      static const char UPPER_HEX[] = "0123456789ABCDEF";
      check(i + 3 <= n && out[i] == '%' && out[i + 1] == UPPER_HEX[c >> 4] && out[i + 2] == UPPER_HEX[c & 15]);
      i += 3;
    }
  }
  // Cut only where the next character would pass the budget.
  if (taken < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[taken]);
    const int needs = isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_' || c == ' ' ? 1 : 3;
    check(n + needs > URL_FORM_MAX);
  }
}

// n may pass the text's zero byte (regression/codecs/escape_past_terminator):
// xml_escape stops there and reads nothing after it.
void check_escape(const std::string& text, uint8_t parameters) {
  uint32_t n = parameters == 0xff ? static_cast<uint32_t>(text.size()) : parameters;
  std::unique_ptr<char[]> out(new char[6 * n + 1]);
  const uint32_t written = xml_escape(text.c_str(), n, out.get());
  check(written <= 6 * n);
  out[written] = 0;
  const std::string expected = text.substr(0, std::min<size_t>(n, strnlen(text.c_str(), text.size())));
  check(decoded_references(out.get()) == expected);
  check(strpbrk(out.get(), "<>\"'\n\r") == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t routine = data[0] % 5;
  const uint8_t parameters = data[1];
  data += 2;
  size -= 2;
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  switch (routine) {
    case 0:
      check_decode_entities(text);
      break;
    case 1:
      check_base64(data, size);
      break;
    case 2:
      check_hex_decode(text, parameters);
      break;
    case 3:
      check_url_form_encode(text);
      break;
    default:
      check_escape(text, parameters);
      break;
  }
  return 0;
}
