#include "reports/html_trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/reads_ahead.h"
#include "foundation/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The style's first line names the file the page was first written from; it
// stays as it is, so that pages keep their bytes and the two style texts
// stay equal.
constexpr char PAGE_OPENING[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>module_test trace</title><style>"
    R"css(
/* the trace page; engine/test.xsl and engine/html_trace.cpp hold the same style */
body{margin:0;font:14px/1.35 system-ui,sans-serif;color:#111;background:#f4f4f4;display:flex;flex-direction:column}
.summary{order:-1;padding:.6em 1em;background:#fff;border-bottom:1px solid #aaa}
.summary h1{font-size:1.2em;margin:0 0 .3em}
.summary p{margin:.2em 0}
.failed a{color:#b00000;font-weight:bold}
.legend{list-style:none;margin:.4em 0 0;padding:0;display:flex;flex-wrap:wrap;gap:.3em}
.obj{padding:.1em .5em;border:1px solid #888;border-radius:3px;font:12px monospace}
.trace{padding:.5em 1em;counter-reset:step}
.step{counter-increment:step;display:flex;gap:.6em;align-items:baseline;padding:.15em .5em;margin:1px 0;border-left:6px solid #777;background:#fff}
.step::before{content:counter(step);min-width:3em;text-align:right;color:#555;font:11px monospace}
.step>b,#error>b{font:bold 12px monospace;padding:0 .4em;border-radius:3px;color:#fff;background:#555}
.step>i{font-style:normal;font-weight:bold;flex:0 0 15.5em;overflow-wrap:anywhere}
.exe{margin-top:.5em;border-left-color:#000}
.exe>b{background:#000}
.chk{margin-left:3em}
.chk>i{flex-basis:12.5em}
.inc{border-left-style:dashed;border-left-color:#0050c0;background:#e8f0ff}
.inc>b{background:#0050c0}
.step>code,.dbg{font:12px/1.3 monospace;white-space:pre-wrap;word-break:break-all}
.debug{margin:1px 0 1px 6.5em}
.debug summary{font:11px monospace;color:#666;cursor:pointer}
.dbg{background:#fff;border-left:3px solid #bbb;padding:0 .5em}
#error{margin:.5em 0;padding:.4em .8em;border:3px solid #600;color:#fff;font-weight:bold;background:#c00000}
#error .file{font-weight:normal}
#error .file::before{content:"in "}
.step[data-line]::after{content:attr(data-script) ":" attr(data-line);margin-left:auto;padding-left:1em;font:11px monospace;color:#555;white-space:nowrap}
#failed-step{outline:3px solid #c00000;background:#ffe0e0}
#error>a{color:#fff}
#error>pre{margin:.4em 0 0;padding:.4em;font:12px/1.3 monospace;font-weight:normal;white-space:pre-wrap;color:#111;background:#fff}
.dbg[data-dump]::before{content:attr(data-dump) " ";font-weight:bold;color:#600}
)css"
    "</style></head><body><main class=\"trace\">\n";

// The engine's own entry of the objects section, which heads the legend.
constexpr char ENGINE_NAME[] = "test-engine";
constexpr char ENGINE_COLOUR[] = "ff0000";

// What each byte needs on the page, per text_kind. The document's own
// cleaning comes first: C0 controls other than TAB, LF and CR, and bytes of
// ill-formed UTF-8, are the four characters \xNN there, so they are here.
enum byte_class : uint8_t {
  PLAIN,     // copied
  CONTROL,   // \xNN
  HIGH,      // copied when part of a well-formed UTF-8 character, else \xNN
  SPECIAL,   // written by the kind's own rule
};

struct byte_classes {
  uint8_t of[4][256] = {};
  constexpr void mark(int kind, const char* specials) {
    for (; *specials; ++specials) of[kind][static_cast<uint8_t>(*specials)] = SPECIAL;
  }
  constexpr byte_classes() {
    for (int kind = 0; kind < 4; ++kind) {
      for (int c = 0; c < 0x20; ++c) of[kind][c] = c == '\t' || c == '\n' || c == '\r' ? PLAIN : CONTROL;
      for (int c = 0x80; c < 0x100; ++c) of[kind][c] = HIGH;
    }
    // Character data: markup characters, and CR, which the document's
    // reader turns into LF (a CR LF pair into one LF).
    mark(html_trace::CHARACTERS, "&<\r");
    // A call: character data, and inside its attribute values a TAB is a
    // blank.
    mark(html_trace::CALL, "&<\r\t");
    // Attribute values: the reader of the document sees a TAB as a blank and
    // keeps a CR (the encoder wrote it as a reference), which the reader of
    // a page takes for LF, as it does with the page made by test.xsl.
    mark(html_trace::VALUE, "&<\"\t\r");
    mark(html_trace::CSS_STRING, "\\\"<\t\n\r");
  }
};
constexpr byte_classes CLASSES;


// Held in eight bytes, so that it is copied with one fixed-size store.
struct replacement {
  char text[8];
  size_t length;
};

template <size_t N>
constexpr replacement literal(const char (&text)[N]) {
  static_assert(N <= 8, "a replacement fits eight bytes");
  replacement r{};
  for (size_t i = 0; i + 1 < N; ++i) r.text[i] = text[i];
  r.length = N - 1;
  return r;
}

// The page's form of a SPECIAL byte of kind (CR and TAB of character data and
// calls are decided where they stand).
constexpr replacement special_text(html_trace::text_kind kind, uint8_t c) {
  bool css = kind == html_trace::CSS_STRING;
  switch (c) {
    case '&':
      return literal("&amp;");
    case '<':
      return css ? literal("\\3c ") : literal("&lt;");
    case '"':
      return css ? literal("\\22 ") : literal("&quot;");
    case '\\':
      return literal("\\5c ");
    case '\t':
      return literal(" ");
    case '\n':
      return literal("\\a ");
    default:  // '\r': a page reads it as LF, so a rule must name it so
      return css ? literal("\\a ") : literal("\n");
  }
}

// The bytes among the eight of w that need a look for kind (bytes below 0x20
// or above 0x7f, and the kind's specials) as their top bits. Only the lowest
// flagged byte is sure (a borrow may flag the bytes above it); 0: none.
template <html_trace::text_kind kind>
inline uint64_t bytes_to_look_at(uint64_t w) {
  constexpr uint64_t ONES = 0x0101010101010101ull;
  constexpr uint64_t HIGHS = 0x8080808080808080ull;
  // A byte's top bit comes out set when it is below 0x20 (w - 0x20), above
  // 0x7f (w) or c (w ^ c is zero, less one). The usual "& ~x" of a test for
  // a zero byte would only clear bits that w sets anyway, as c is below 0x80.
  auto is = [w](uint8_t c) { return (w ^ (ONES * c)) - ONES; };
  uint64_t look = (w - ONES * 0x20) | w | is('<');
  if (kind != html_trace::CSS_STRING) look |= is('&');
  if (kind == html_trace::VALUE || kind == html_trace::CSS_STRING) look |= is('"');
  if (kind == html_trace::CSS_STRING) look |= is('\\');
  return look & HIGHS;
}

// The n (below eight) bytes at p, zero-padded, read four, two and one at a
// time so that no copy of a variable length is called for.
inline uint64_t load_short(const uint8_t* p, size_t n) {
  uint64_t w = 0;
  unsigned shift = 0;
  if (n & 4) {
    uint32_t v;
    memcpy(&v, p, 4);
    w = v;
    p += 4;
    shift = 32;
  }
  if (n & 2) {
    uint16_t v;
    memcpy(&v, p, 2);
    w |= static_cast<uint64_t>(v) << shift;
    p += 2;
    shift += 16;
  }
  if (n & 1) w |= static_cast<uint64_t>(*p) << shift;
  return w;
}


// Whether text is known, compared a word at a time while they agree.
inline bool same_text(const char* text, const std::string& known) {
  if (!READS_AHEAD) return strcmp(text, known.c_str()) == 0;
  const char* k = known.data();
  size_t n = known.size();
  size_t i = 0;
  for (; i + 8 <= n && in_page<8>(text + i); i += 8) {
    uint64_t a;
    uint64_t b;
    memcpy(&a, text + i, 8);
    memcpy(&b, k + i, 8);
    if (a != b) return false;
  }
  // Each byte before i is known's, so text has not ended before i.
  for (; i < n; ++i) {
    if (text[i] != k[i]) return false;
  }
  return text[n] == 0;
}

// The low n (below eight) bytes of a word.
inline uint64_t low_bytes(size_t n) { return (uint64_t{1} << (8 * n)) - 1; }

}  // namespace

html_trace::~html_trace() {
  if (file_) {
    flush();
    fclose(file_);
  }
  free(error_cause_);
  free(objects_);
}

bool html_trace::open(const char* path) {
  file_ = fopen(path, "wb");
  if (!file_) return false;
  path_ = path;
  put(PAGE_OPENING);
  return true;
}

// After the first failure nothing more is written; finish tells it.
void html_trace::write_out(const char* bytes, size_t length) {
  if (write_error_ != 0 || length == 0) return;
  errno = 0;
  if (fwrite(bytes, 1, length, file_) != length) write_error_ = errno != 0 ? errno : EIO;
}

void html_trace::flush() {
  write_out(buffer_, used_);
  used_ = 0;
  ++flushes_;
  debug_count_ = 0;
}

void html_trace::put_long(const char* text, size_t length) {
  flush();
  if (length > PAGE_BUFFER_SIZE) {
    write_out(text, length);
    return;
  }
  memcpy(buffer_, text, length);
  used_ = length;
}

void html_trace::put_string(const char* text) { put(text, strlen(text)); }

// Writes straight into the page buffer, a portion at a time, each small
// enough that even its widest form fits the room left.
void html_trace::put_text(const char* text, size_t length, text_kind kind) {
  switch (kind) {
    case CHARACTERS:
      return put_text_as<CHARACTERS>(text, length);
    case CALL:
      return put_text_as<CALL>(text, length);
    case VALUE:
      return put_text_as<VALUE>(text, length);
    case CSS_STRING:
      return put_text_as<CSS_STRING>(text, length);
  }
}

// Most names are short and need nothing: a look at their few words decides,
// and they are copied as they are (into the buffer at once; used_ moves only
// when no byte asked for more). A call has a '<' at least, so it goes on.
template <html_trace::text_kind kind>
inline void html_trace::put_text_as(const char* text, size_t length) {
  constexpr size_t SHORT = 32;
  if (kind != CALL && length <= SHORT && PAGE_BUFFER_SIZE - used_ >= SHORT + 8) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    char* out = buffer_ + used_;
    size_t n = length;
    uint64_t w;
    uint64_t look = 0;
    for (; n >= 8; n -= 8, p += 8, out += 8) {
      memcpy(&w, p, 8);
      look |= bytes_to_look_at<kind>(w);
      memcpy(out, &w, 8);
    }
    w = load_short(p, n);
    look |= bytes_to_look_at<kind>(w) & low_bytes(n);
    memcpy(out, &w, 8);
    if (!look) {
      used_ += length;
      return;
    }
  }
  put_text_scan<kind>(text, length);
}

template <html_trace::text_kind kind>
void html_trace::put_text_scan(const char* text, size_t length, bool in_tag) {
  static const char HEX[] = "0123456789abcdef";
  constexpr size_t WIDEST = 7;  // bytes written for one byte read: "\\5c x" and two digits
  const uint8_t(&classes)[256] = CLASSES.of[kind];
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* end = p + length;
  // In a call, where the bytes up to scanned stand: in a tag, in one of its
  // attribute values. Only a TAB asks, so the scan is done when one comes.
  const uint8_t* scanned = p;
  bool in_value = false;
  while (p < end) {
    if (PAGE_BUFFER_SIZE - used_ < 64 * WIDEST) flush();
    char* out = buffer_ + used_;
    // A character may run three bytes past the portion; the slack holds it.
    size_t room = (PAGE_BUFFER_SIZE - used_) / WIDEST - 4;
    const uint8_t* stop = static_cast<size_t>(end - p) < room ? end : p + room;
    while (p < stop) {
      // Eight bytes at a time, the last few zero-padded (the padding, being
      // control bytes, is masked off); all eight are copied, and only the
      // plain ones before the first byte to look at count.
      size_t plain;
#if defined(__SSE2__)
      // Texts and calls sixteen bytes at a time (SSE2 is part of every
      // x86-64): the bytes below 0x20 (LF and TAB too, which are rare
      // there and plain but in a call's values, so that one signed compare
      // takes these and the bytes above 0x7f), '<' and '&'.
      if ((kind == CALL || kind == CHARACTERS) && stop - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        __m128i look = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
        uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(look));
        if (!bits) {
          p += 16;
          out += 16;
          continue;
        }
        plain = static_cast<size_t>(__builtin_ctz(bits));
      } else if (READS_AHEAD && (kind == CALL || kind == CHARACTERS) && in_page<16>(p)) {
        // The last few bytes: a whole load where it stays in its page, the
        // bytes past the portion masked off.
        size_t left = static_cast<size_t>(stop - p);
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        __m128i look = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
        uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(look)) & ((1u << left) - 1);
        if (!bits) {
          p += left;
          out += left;
          break;
        }
        plain = static_cast<size_t>(__builtin_ctz(bits));
      } else
#endif
      {
        uint64_t w;
        uint64_t look;
        if (stop - p >= 8) {
          memcpy(&w, p, 8);
          memcpy(out, &w, 8);
          look = bytes_to_look_at<kind>(w);
          if (!look) {
            p += 8;
            out += 8;
            continue;
          }
        } else {
          size_t left = static_cast<size_t>(stop - p);
          w = load_short(p, left);
          memcpy(out, &w, 8);
          look = bytes_to_look_at<kind>(w) & low_bytes(left);
          if (!look) {
            p += left;
            out += left;
            break;
          }
        }
        plain = static_cast<size_t>(__builtin_ctzll(look)) / 8;
      }
      out += plain;
      p += plain;
      // The one special of every call, at each of its elements.
      if (kind != CSS_STRING && *p == '<') {
        memcpy(out, "&lt;", 4);
        out += 4;
        ++p;
        continue;
      }
      uint8_t c = classes[*p];
      if (c == PLAIN) {
        *out++ = static_cast<char>(*p++);
        continue;
      }
      if (c == HIGH) {
        size_t n = utf8_character(p, end);
        if (n > 0) {
          memcpy(out, p, n);
          out += n;
          p += n;
          continue;
        }
      }
      if (c == SPECIAL) {
        replacement r;
        if ((kind == CHARACTERS || kind == CALL) && *p == '\r') {
          r = p + 1 < end && p[1] == '\n' ? literal("") : literal("\n");
        } else if (kind == CALL && *p == '\t') {
          for (; scanned < p; ++scanned) {
            if (*scanned == '<') {
              in_tag = true;
            } else if (*scanned == '"' && in_tag) {
              in_value = !in_value;
            } else if (*scanned == '>' && !in_value) {
              in_tag = false;
            }
          }
          r = in_value ? literal(" ") : literal("\t");
        } else {
          r = special_text(kind, *p);
        }
        memcpy(out, r.text, sizeof r.text);
        out += r.length;
      } else if (kind == CSS_STRING) {
        memcpy(out, "\\5c x", 5);
        out[5] = HEX[*p >> 4];
        out[6] = HEX[*p & 15];
        out += 7;
      } else {
        out[0] = '\\';
        out[1] = 'x';
        out[2] = HEX[*p >> 4];
        out[3] = HEX[*p & 15];
        out += 4;
      }
      ++p;
    }
    used_ = out - buffer_;
  }
}

void html_trace::end_debug_run() {
  if (!in_debug_run_) return;
  put("</details>\n");
  in_debug_run_ = false;
}

namespace {

// The slot of a row head: the tag and the name's bytes before its zero
// byte, of its first eight.
inline size_t head_slot(const char* name, char tag) {
  uint64_t w = 0;
  if (READS_AHEAD && in_page<8>(name)) {
    constexpr uint64_t ONES = 0x0101010101010101ull;
    constexpr uint64_t HIGHS = 0x8080808080808080ull;
    memcpy(&w, name, 8);
    uint64_t zero = (w - ONES) & ~w & HIGHS;  // its lowest flag is sure
    w &= ((zero & (~zero + 1)) >> 7) - 1;
  } else {
    for (size_t i = 0; i < 8 && name[i]; ++i) w |= static_cast<uint64_t>(static_cast<uint8_t>(name[i])) << (8 * i);
  }
  return static_cast<size_t>(((w + static_cast<uint8_t>(tag)) * 0x9E3779B97F4A7C15ull) >> 59);
}

// Whether name is the zero-terminated known (of length bytes, padded to
// sixteen bytes past its zero byte).
inline bool name_is(const char* name, const char* known, size_t length) {
  if (!READS_AHEAD) return strcmp(name, known) == 0;
  size_t n = length + 1;
#if defined(__SSE2__)
  size_t span = (n + 15) & ~size_t{15};
  if ((reinterpret_cast<uintptr_t>(name) & 4095) + span <= 4096) {
    // All of it in one page: every word compared, the last one's bytes
    // past the zero byte masked off.
    uint32_t differ = 0;
    size_t i = 0;
    for (; i + 16 < span; i += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(known + i));
      differ |= ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xffffu;
    }
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(known + i));
    uint32_t last = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xffffu;
    size_t left = n - i;
    if (left < 16) last &= (1u << left) - 1;
    return (differ | last) == 0;
  }
  for (size_t i = 0; i < n; i += 16) {
    // Each byte before i is known's, none of them zero.
    if (!in_page<16>(name + i)) return strcmp(name + i, known + i) == 0;
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(known + i));
    uint32_t differ = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xffffu;
    if (n - i < 16) differ &= (1u << (n - i)) - 1;
    if (differ) return false;
  }
  return true;
#endif
  for (size_t i = 0; i < n; i += 8) {
    // Each byte before i is known's, none of them zero.
    if (!in_page<8>(name + i)) return strcmp(name + i, known + i) == 0;
    uint64_t a;
    uint64_t b;
    memcpy(&a, name + i, 8);
    memcpy(&b, known + i, 8);
    uint64_t differ = a ^ b;
    if (n - i < 8) differ &= low_bytes(n - i);
    if (differ) return false;
  }
  return true;
}

// Whether tag is "exe", "chk" or "inc": one word where it stays in its page.
inline bool is_row(const char* tag) {
  if (READS_AHEAD && in_page<4>(tag)) {
    uint32_t w;
    memcpy(&w, tag, 4);
    // The tag's three bytes and its zero byte.
    auto word = [](const char (&text)[4]) {
      uint32_t v;
      memcpy(&v, text, 4);
      return v;
    };
    return w == word("exe") || w == word("chk") || w == word("inc");
  }
  return tag[0] && tag[1] && tag[2] && !tag[3] &&
         (memcmp(tag, "exe", 3) == 0 || memcmp(tag, "chk", 3) == 0 || memcmp(tag, "inc", 3) == 0);
}


// N (a multiple of sixteen) bytes, sixteen at a time: some fixed lengths
// the compiler would copy with a string instruction, a step per word.
template <size_t N>
inline void copy_blocks(char* out, const char* from) {
  static_assert(N % 16 == 0, "whole blocks");
#if defined(__SSE2__)
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
  if constexpr (N > 16) copy_blocks<N - 16>(out + 16, from + 16);
#else
  memcpy(out, from, N);
#endif
}

// The first '>' of the length bytes at xml (the end of a step's start tag):
// sixteen bytes at a time while they stay in their page.
inline const char* start_tag_end(const char* xml, size_t length) {
#if defined(__SSE2__)
  if (READS_AHEAD) {
    size_t i = 0;
    for (; i < length && in_page<16>(xml + i); i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xml + i));
      uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
      if (bits) {
        size_t at = i + static_cast<size_t>(__builtin_ctz(bits));
        return at < length ? xml + at : nullptr;
      }
    }
    if (i >= length) return nullptr;
    return static_cast<const char*>(memchr(xml + i, '>', length - i));
  }
#endif
  return static_cast<const char*>(memchr(xml, '>', length));
}

// The shape of an echo: its length and its first and last sixteen bytes
// (it has at least sixteen), which leave the middle of a call out, where
// steps of one kind mostly differ. Its top six bits are its memo's slot.
inline uint64_t memo_shape(const char* xml, size_t length) {
  uint64_t a;
  uint64_t b;
  uint64_t c;
  uint64_t d;
  memcpy(&a, xml, 8);
  memcpy(&b, xml + 8, 8);
  memcpy(&c, xml + length - 16, 8);
  memcpy(&d, xml + length - 8, 8);
  uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ ((b + length) * 0xC2B2AE3D27D4EB4Full) ^ (c * 0x165667B19E3779F9ull) ^ d;
  return h * 0x9E3779B97F4A7C15ull;
}

// Whether the length (at least sixteen) bytes at a and b are the same,
// sixteen at a time, the last load ending with them; when they are not,
// where they first and last differ.
inline bool same_echo(const char* a, const char* b, size_t length, size_t* first, size_t* last) {
#if defined(__SSE2__)
  auto differ = [a, b](size_t at) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) ^ 0xffffu;
  };
  bool same = true;
  auto look = [&](size_t at) {
    if (uint32_t bits = differ(at)) {
      if (same) *first = at + static_cast<size_t>(__builtin_ctz(bits));
      same = false;
      *last = at + 31 - static_cast<size_t>(__builtin_clz(bits));
    }
  };
  for (size_t i = 0; i + 16 < length; i += 16) look(i);
  look(length - 16);
  return same;
#else
  if (memcmp(a, b, length) == 0) return true;
  size_t i = 0;
  while (a[i] == b[i]) ++i;
  *first = i;
  size_t j = length - 1;
  while (a[j] == b[j]) --j;
  *last = j;
  return false;
#endif
}

// The bytes of a call that the page writes as they are and that change no
// context there (a tag, an attribute value, a CR LF pair, a character).
struct plain_call_bytes {
  bool is[256] = {};
  constexpr plain_call_bytes() {
    for (int c = 0x20; c < 0x7f; ++c) is[c] = c != '<' && c != '&' && c != '"' && c != '>';
  }
};
constexpr plain_call_bytes PLAIN_CALL;

// The key of a row memo: the echo's length, the tag's first byte and the
// generation of the script's texts.
inline uint64_t memo_key(size_t length, char tag, uint32_t generation) {
  return length | uint64_t{static_cast<uint8_t>(tag)} << 16 | uint64_t{generation} << 32;
}

// length (at most MAX) bytes rounded up to sixteen (from and out have that
// room): one jump into a run of block copies, the last block first.
template <size_t MAX>
[[gnu::always_inline]] inline void copy_padded(char* out, const char* from, size_t length) {
  static_assert(MAX == 512, "the cases below");
  switch ((length + 15) / 16) {
#define HTML_TRACE_BLOCK(n) \
  case n:                   \
    copy_blocks<16>(out + 16 * (n - 1), from + 16 * (n - 1)); \
    [[fallthrough]];
    HTML_TRACE_BLOCK(32) HTML_TRACE_BLOCK(31) HTML_TRACE_BLOCK(30) HTML_TRACE_BLOCK(29) HTML_TRACE_BLOCK(28)
    HTML_TRACE_BLOCK(27) HTML_TRACE_BLOCK(26) HTML_TRACE_BLOCK(25) HTML_TRACE_BLOCK(24) HTML_TRACE_BLOCK(23)
    HTML_TRACE_BLOCK(22) HTML_TRACE_BLOCK(21) HTML_TRACE_BLOCK(20) HTML_TRACE_BLOCK(19) HTML_TRACE_BLOCK(18) HTML_TRACE_BLOCK(17) HTML_TRACE_BLOCK(16)
    HTML_TRACE_BLOCK(15) HTML_TRACE_BLOCK(14) HTML_TRACE_BLOCK(13) HTML_TRACE_BLOCK(12) HTML_TRACE_BLOCK(11)
    HTML_TRACE_BLOCK(10) HTML_TRACE_BLOCK(9) HTML_TRACE_BLOCK(8) HTML_TRACE_BLOCK(7) HTML_TRACE_BLOCK(6)
    HTML_TRACE_BLOCK(5) HTML_TRACE_BLOCK(4) HTML_TRACE_BLOCK(3) HTML_TRACE_BLOCK(2) HTML_TRACE_BLOCK(1)
#undef HTML_TRACE_BLOCK
    default:
      break;
  }
}

}  // namespace

// The row of a step kept in memo, with its line, when it is that step's
// (the echo holds the tag and the attributes the row shows) or differs
// from it only in bytes of its call written as they are: in one piece
// where the buffer has room for the row as the other paths would write it
// without a flush.
inline bool html_trace::put_memo_row(row_memo& memo, const char* tag, const char* xml, size_t length, uint32_t line) {
  if (memo.key != memo_key(length, tag[0], memo_generation_) || memo.need > PAGE_BUFFER_SIZE - used_) return false;
  size_t first;
  size_t last;
  if (!same_echo(xml, memo.xml, length, &first, &last) && !take_delta(memo, xml, first, last)) return false;
  char* out = buffer_ + used_;
  copy_padded<MEMO_ROW>(out, memo.row, memo.open_length);
  out += memo.open_length;
  memcpy(out, line_digits(line), 16);
  out += line_length_;
  copy_padded<MEMO_ROW>(out, memo.row + memo.open_length, memo.rest_length);
  used_ = static_cast<size_t>(out - buffer_) + memo.rest_length;
  memo.taken = true;
  return true;
}

// Such bytes change no context, so that the bytes around them are written
// as before: the row is memo's with them in their place.
bool html_trace::take_delta(row_memo& memo, const char* xml, size_t first, size_t last) {
  constexpr size_t WIDEST_SPAN = 32;
  if (memo.specials == NO_DELTA || first < memo.call_in || last >= memo.call_end || last - first >= WIDEST_SPAN) {
    return false;
  }
  for (size_t i = first; i <= last; ++i) {
    if (!(PLAIN_CALL.is[static_cast<uint8_t>(xml[i])] & PLAIN_CALL.is[static_cast<uint8_t>(memo.xml[i])])) return false;
  }
  // From the echo to the row: mostly where the last differing bytes were.
  if (first != memo.delta_first) {
    size_t grown = 0;
    for (size_t k = 0; k < memo.specials && memo.special_at[k] < first; ++k) grown = memo.special_grown[k];
    memo.delta_first = static_cast<uint16_t>(first);
    memo.delta_shift = static_cast<uint16_t>(size_t{memo.open_length} + memo.call_out + grown - memo.call_in);
  }
  // Mostly a byte or two: no library call.
  size_t shift = static_cast<int16_t>(memo.delta_shift);
  for (size_t i = first; i <= last; ++i) {
    memo.xml[i] = xml[i];
    memo.row[i + shift] = xml[i];
  }
  return true;
}

// Keeps the row just written, when it is whole in the buffer, its line
// digits were written where line_at_ says and an echo of its shape came to
// this slot the time before as well (so that steps that do not repeat cost
// no copies); an entry taken again since it was made stays over it, once.
void html_trace::keep_memo(row_memo& memo, const char* tag, const char* xml, size_t length) {
  if (line_at_ == 0 || flushes_ != row_flushes_) return;
  if (memo.seen != memo_shape_) {
    memo.seen = memo_shape_;
    return;
  }
  if (memo.taken && memo.key >> 32 == memo_generation_) {
    memo.taken = false;
    return;
  }
  size_t open = line_at_ - row_at_;
  size_t rest = used_ - line_end_;
  if (open + rest > MEMO_ROW) return;
  memo.key = memo_key(length, tag[0], memo_generation_);
  memo.open_length = static_cast<uint16_t>(open);
  memo.rest_length = static_cast<uint16_t>(rest);
  memo.taken = false;
  memcpy(memo.xml, xml, length);
  memcpy(memo.row, buffer_ + row_at_, open);
  memcpy(memo.row + open, buffer_ + line_end_, rest);
  // The call as put_row_call finds it, and where its page text stands in
  // the rest: when it holds only bytes written as they are, '<' and '&',
  // that text ends the rest but for "</code></div>\n".
  memo.specials = NO_DELTA;
  memo.delta_first = 0;  // never a call's byte
  size_t call = 0;
  const char* start_end = start_tag_end(xml, length);
  if (start_end && start_end > xml && start_end[-1] != '/') {
    size_t in = static_cast<size_t>(start_end + 1 - xml);
    size_t end = length;
    if (end - in >= 6 && memcmp(xml + end - 6, "</", 2) == 0 && memcmp(xml + end - 4, tag, 3) == 0) end -= 6;
    call = end - in;
    size_t count = 0;
    size_t grown = 0;
    bool plain = true;
    for (size_t i = in; i < end && plain; ++i) {
      uint8_t c = static_cast<uint8_t>(xml[i]);
      if (c == '<' || c == '&') {
        if (count == MEMO_SPECIALS) {
          plain = false;
          break;
        }
        grown += c == '<' ? 3 : 4;
        memo.special_at[count] = static_cast<uint16_t>(i);
        memo.special_grown[count] = static_cast<uint16_t>(grown);
        ++count;
      } else if (c >= 0x80 || (c < 0x20 && c != '\n' && c != '\t')) {
        plain = false;
      }
    }
    static const char CLOSE[] = "</code></div>\n";
    constexpr size_t CLOSING = sizeof CLOSE - 1;
    size_t text = call + grown;
    const char* tail = memo.row + open;
    if (plain && rest >= text + CLOSING + 7 && memcmp(tail + rest - CLOSING, CLOSE, CLOSING) == 0 &&
        memcmp(tail + rest - CLOSING - text - 7, " <code>", 7) == 0) {
      memo.call_in = static_cast<uint16_t>(in);
      memo.call_end = static_cast<uint16_t>(end);
      memo.call_out = static_cast<uint16_t>(rest - CLOSING - text);
      memo.specials = static_cast<uint8_t>(count);
    }
  }
  // The other paths flush nowhere in the row in this room (the room the
  // head asks for, and the call's scan's, see put_known_head and
  // put_row_call), so that the page's bytes do not depend on the path.
  memo.need = static_cast<uint32_t>(open + rest + 7 * call + 512);
}

// The head of a row whose tag and name were seen before, as put_row_head
// would write it, when it would (the room it asks for is there).
inline bool html_trace::put_known_head(const char* tag, const char* obj, uint32_t line) {
  const row_head& head = heads_[head_slot(obj, tag[0])];
  if (head.tag != tag[0] || !name_is(obj, head.name, head.name_length)) return false;
  size_t attributes = script_attributes_.size();
  size_t need = 2 * size_t{head.name_length} + attributes + 192;
  if (need > PAGE_BUFFER_SIZE - used_) return false;
  // Whole arrays where they are short: the room asked for holds them.
  char* out = buffer_ + used_;
  memcpy(out, head.open, sizeof head.open);
  out += head.open_length;
  static_assert(SCRIPT_PADDED == 128, "the copies below");
  if (attributes <= 32) {
    copy_blocks<32>(out, script_padded_);
    out += attributes;
  } else if (attributes <= SCRIPT_PADDED) {
    if (attributes <= 64) {
      copy_blocks<64>(out, script_padded_);
    } else if (attributes <= 96) {
      copy_blocks<96>(out, script_padded_);
    } else {
      copy_blocks<128>(out, script_padded_);
    }
    out += attributes;
  } else {
    memcpy(out, script_attributes_.data(), attributes);
    out += attributes;
  }
  line_at_ = static_cast<size_t>(out - buffer_);
  memcpy(out, line_digits(line), 16);
  out += line_length_;
  used_ = static_cast<size_t>(out - buffer_);
  line_end_ = used_;
  memcpy(buffer_ + used_, head.middle, sizeof head.middle);
  used_ += head.middle_length;
  return true;
}

// The digits of line (line_length_ of them, padded to sixteen bytes): the
// last line's, counted on when the line grew by less than ten, as it
// mostly does from row to row.
inline const char* html_trace::line_digits(uint32_t line) {
  uint32_t grown = line - last_line_;
  if (line_length_ > 0 && line > last_line_ && grown < 10) {
    last_line_ = line;
    size_t at = line_length_ - 1;
    unsigned digit = static_cast<unsigned>(line_digits_[at] - '0') + grown;
    while (digit >= 10) {
      line_digits_[at] = static_cast<char>('0' + digit - 10);
      if (at == 0) break;
      --at;
      digit = static_cast<unsigned>(line_digits_[at] - '0') + 1;
    }
    if (digit < 10) {
      line_digits_[at] = static_cast<char>('0' + digit);
      return line_digits_;
    }
  }
  last_line_ = line;
  char digits[16];
  size_t length = 0;
  do {
    digits[length++] = static_cast<char>('0' + line % 10);
    line /= 10;
  } while (line > 0);
  for (size_t i = 0; i < length; ++i) line_digits_[i] = digits[length - 1 - i];
  line_length_ = length;
  return line_digits_;
}

// The rows kept whole are written here; the others, and the scripts'
// texts when the serial does not tell, out of line, so that this path
// keeps its values in registers.
void html_trace::step_echoed(const echoed_step& echoed) {
  if (!is_writing()) return;
  const char* tag = echoed.tag ? echoed.tag : "";
  end_debug_run();
  ++steps_;
  debug_count_ = 0;
  // Before the row starts, as a new script's texts take the buffer.
  bool has_script = echoed.script && ((echoed.script_serial != 0 && echoed.script_serial == script_serial_) ||
                                      take_script_of(echoed));
  if (PAGE_BUFFER_SIZE - used_ < 16) flush();
  row_at_ = used_;
  row_flushes_ = flushes_;
  row_script_ = echoed.script;
  row_line_ = echoed.line;
  // Only the rows of "exe" and "chk" with a name and a script are kept,
  // and an echo that has a kept one's start tag has its tag and name.
  row_memo* memo = nullptr;
  if (has_script && echoed.length >= 16 && echoed.length <= MEMO_XML) {
    static_assert(ROW_MEMOS == 64, "a shape's top six bits");
    memo_shape_ = memo_shape(echoed.xml, echoed.length);
    memo = &memos_[memo_shape_ >> 58];
    if (put_memo_row(*memo, tag, echoed.xml, echoed.length, echoed.line)) return;
  }
  write_row(echoed, tag, has_script, memo);
}

bool html_trace::take_script_of(const echoed_step& echoed) {
  bool has_script = (!script_attributes_.empty() && script_.size() <= SCRIPT_PADDED &&
                     name_is(echoed.script, script_padded_name_, script_.size())) ||
                    take_script(echoed.script);
  script_serial_ = has_script ? echoed.script_serial : 0;
  return has_script;
}

// The encoder writes the step as <tag attributes/> or <tag attributes>call</tag>;
// no '>' stands inside its attribute values.
void html_trace::write_row(const echoed_step& echoed, const char* tag, bool has_script, row_memo* memo) {
  const char* obj = echoed.obj;
  // The three row tags have a class of their own and need no escaping.
  bool is_row_tag = is_row(tag);
  const char* file = echoed.file;
  const char* xml = echoed.xml;
  size_t length = echoed.length;
  size_t tag_length = is_row_tag ? 3 : strlen(tag);
  bool is_inc = is_row_tag && tag[0] == 'i';
  bool is_common = is_row_tag && !is_inc && obj && obj[0] && has_script;
  if (!is_common) memo = nullptr;
  line_at_ = 0;
  if (is_common && put_known_head(tag, obj, echoed.line)) {
    put_row_call(tag, 3, true, xml, length);
    if (memo) keep_memo(*memo, tag, xml, length);
    return;
  }
  size_t obj_length = obj ? strlen(obj) : 0;
  size_t file_length = is_inc && file ? strlen(file) : 0;
  if (is_row_tag && put_row_head(tag, obj, obj_length, is_inc ? file : nullptr, file_length,
                                 has_script ? &echoed.line : nullptr)) {
    if (is_common) keep_head(tag, obj, obj_length);
    put_row_call(tag, 3, true, xml, length);
    if (memo) keep_memo(*memo, tag, xml, length);
    return;
  }
  if (is_row_tag) {
    put("<div class=\"step ");
    put_exactly<3>(tag);
    put("\"");
  } else {
    put("<div class=\"step\"");
  }
  // The name is shown twice: the second time it is copied from the first
  // when that is still in the buffer.
  size_t name_at = 0;
  uint64_t name_flushes = 0;
  if (obj) {
    put(" data-obj=\"");
    name_at = used_;
    name_flushes = flushes_;
    put_text_as<VALUE>(obj, obj_length);
    put("\"");
  }
  size_t name_length = obj && flushes_ == name_flushes ? used_ - 1 - name_at : 0;
  if (is_inc && file) {
    put(" data-file=\"");
    put_text_as<VALUE>(file, file_length);
    put("\"");
  }
  if (has_script) {
    put(script_attributes_.data(), script_attributes_.size());
    put_number(echoed.line);
    put("\"");
  }
  put("><b>");
  if (is_row_tag) {
    put_exactly<3>(tag);
  } else {
    put_text_as<CHARACTERS>(tag, tag_length);
  }
  put("</b> <i>");
  if (is_inc) {
    if (file) put_text_as<VALUE>(file, file_length);
  } else if (obj) {
    if (flushes_ == name_flushes && name_length <= PAGE_BUFFER_SIZE - used_) {
      memcpy(buffer_ + used_, buffer_ + name_at, name_length);
      used_ += name_length;
    } else {
      put_text_as<VALUE>(obj, obj_length);
    }
  }
  put("</i>");
  put_row_call(tag, tag_length, is_row_tag, xml, length);
}

// A row's head as step_echoed writes it piece by piece, in one piece: taken
// only where every piece fits the buffer as it stands (so that no flush
// falls elsewhere) and the names need no escaping. False: nothing written.
bool html_trace::put_row_head(const char* tag, const char* obj, size_t obj_length, const char* file,
                              size_t file_length, const uint32_t* line) {
  constexpr size_t SHORT = 32;
  if (obj_length > SHORT || file_length > SHORT) return false;
  size_t need = 2 * obj_length + 2 * file_length + script_attributes_.size() + 192;
  if (need > PAGE_BUFFER_SIZE - used_) return false;
  auto plain_value = [](const char* text, size_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    uint64_t look = 0;
    uint64_t w;
    for (; n >= 8; n -= 8, p += 8) {
      memcpy(&w, p, 8);
      look |= bytes_to_look_at<VALUE>(w);
    }
    w = load_short(p, n);
    return (look | (bytes_to_look_at<VALUE>(w) & low_bytes(n))) == 0;
  };
  if ((obj && !plain_value(obj, obj_length)) || (file && !plain_value(file, file_length))) return false;
  char* out = buffer_ + used_;
  auto append = [&out](const char* text, size_t n) {
    memcpy(out, text, n);
    out += n;
  };
  append("<div class=\"step ", 17);
  append(tag, 3);
  append("\"", 1);
  if (obj) {
    append(" data-obj=\"", 11);
    append(obj, obj_length);
    append("\"", 1);
  }
  if (file) {
    append(" data-file=\"", 12);
    append(file, file_length);
    append("\"", 1);
  }
  if (line) {
    append(script_attributes_.data(), script_attributes_.size());
    used_ = static_cast<size_t>(out - buffer_);
    line_at_ = used_;
    put_number(*line);
    line_end_ = used_;
    out = buffer_ + used_;
    append("\"", 1);
  }
  append("><b>", 4);
  append(tag, 3);
  append("</b> <i>", 8);
  if (file) {
    append(file, file_length);
  } else if (obj && tag[0] != 'i') {
    append(obj, obj_length);
  }
  append("</i>", 4);
  used_ = static_cast<size_t>(out - buffer_);
  return true;
}


// Keeps the fixed parts of the head put_row_head just wrote (a name of at
// most 32 bytes that needs no escaping).
void html_trace::keep_head(const char* tag, const char* obj, size_t obj_length) {
  row_head& head = heads_[head_slot(obj, tag[0])];
  head = row_head{};
  head.tag = tag[0];
  head.name_length = static_cast<uint8_t>(obj_length);
  memcpy(head.name, obj, obj_length);
  std::string open = std::string("<div class=\"step ") + tag + "\" data-obj=\"" + obj + "\"";
  std::string middle = std::string("\"><b>") + tag + "</b> <i>" + obj + "</i>";
  head.open_length = static_cast<uint8_t>(open.size());
  memcpy(head.open, open.data(), open.size());
  head.middle_length = static_cast<uint8_t>(middle.size());
  memcpy(head.middle, middle.data(), middle.size());
}

void html_trace::put_row_call(const char* tag, size_t tag_length, bool is_row_tag, const char* xml, size_t length) {
  const char* start_end = start_tag_end(xml, length);
  if (start_end && start_end > xml && start_end[-1] != '/') {
    const char* call = start_end + 1;
    const char* call_end = xml + length;
    size_t closing = tag_length + 3;
    if (static_cast<size_t>(call_end - call) >= closing && memcmp(call_end - closing, "</", 2) == 0 &&
        (is_row_tag ? memcmp(call_end - 4, tag, 3) == 0 : memcmp(call_end - closing + 2, tag, tag_length) == 0)) {
      call_end -= closing;
    }
    // A call mostly starts with its element: its '<' at once, where the
    // scan would not have flushed the buffer before it either; the markup
    // around it in one piece where the pieces would not have flushed it.
    constexpr size_t SCAN_ROOM = 64 * 7 + 4;
    if (call < call_end && *call == '<' && PAGE_BUFFER_SIZE - used_ >= SCAN_ROOM + 7) {
      memcpy(buffer_ + used_, " <code>&lt;", 11);
      used_ += 11;
      put_text_scan<CALL>(call + 1, call_end - call - 1, true);
    } else {
      put(" <code>");
      if (call < call_end && *call == '<' && PAGE_BUFFER_SIZE - used_ >= SCAN_ROOM) {
        put_exactly<4>("&lt;");
        put_text_scan<CALL>(call + 1, call_end - call - 1, true);
      } else {
        put_text_as<CALL>(call, call_end - call);
      }
    }
    if (PAGE_BUFFER_SIZE - used_ >= 14) {
      memcpy(buffer_ + used_, "</code></div>\n", 14);
      used_ += 14;
      return;
    }
    put("</code>");
  }
  put("</div>\n");
}

// Two digits at a time, straight into the buffer: every row writes its line.
void html_trace::put_number(uint64_t n) {
  static const char PAIRS[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  static const uint64_t POWERS[] = {0,  // so that 0 has its one digit
                                    10,
                                    100,
                                    1000,
                                    10000,
                                    100000,
                                    1000000,
                                    10000000,
                                    100000000,
                                    1000000000,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};
  constexpr size_t WIDEST = 20;
  // The digits from the bits: 1233/4096 is just above log10(2).
  size_t bits = 64 - static_cast<size_t>(__builtin_clzll(n | 1));
  size_t digits = (bits * 1233 >> 12) + 1;
  if (n < POWERS[digits - 1]) --digits;
  // Where the buffer could not take the widest number, as put() would flush.
  char spare[WIDEST];
  bool direct = digits <= PAGE_BUFFER_SIZE - used_;
  char* out = direct ? buffer_ + used_ : spare;
  char* at = out + digits;
  while (n >= 100) {
    at -= 2;
    memcpy(at, PAIRS + 2 * (n % 100), 2);
    n /= 100;
  }
  if (n >= 10) {
    at -= 2;
    memcpy(at, PAIRS + 2 * n, 2);
  } else {
    *--at = static_cast<char>('0' + n);
  }
  if (direct) {
    used_ += digits;
  } else {
    put(spare, digits);
  }
}

// A script's texts are made once, for the run of rows from it; they are
// compared by content, as a path's text may be reused for another path.
bool html_trace::take_script(const char* script) {
  if (!script_attributes_.empty() && same_text(script, script_)) return true;
  size_t length = strlen(script);
  // Made in the page buffer past what it holds, then taken out again:
  // put_text is the page's one escaping. A path too long for that (its
  // widest form, and the room the escaping keeps, beyond the buffer) gives
  // rows without positions.
  size_t need = length * 7 + 64 * 7 + 64;
  if (need > PAGE_BUFFER_SIZE) return false;
  if (need > PAGE_BUFFER_SIZE - used_) flush();
  if (!is_writing()) return false;
  size_t start = used_;
  put(" data-script=\"");
  put_text(script, length, VALUE);
  put("\" data-line=\"");
  std::string attributes(buffer_ + start, used_ - start);
  used_ = start;
  script_.assign(script, length);
  script_attributes_ = std::move(attributes);
  ++memo_generation_;
  if (script_attributes_.size() <= SCRIPT_PADDED) {
    memcpy(script_padded_, script_attributes_.data(), script_attributes_.size());
  }
  memset(script_padded_name_, 0, sizeof script_padded_name_);
  if (length <= SCRIPT_PADDED) memcpy(script_padded_name_, script, length);
  return true;
}

void html_trace::insert_at(size_t at, const char* text, size_t length) {
  memmove(buffer_ + at + length, buffer_ + at, used_ - at);
  memcpy(buffer_ + at, text, length);
  used_ += length;
}

// A line of debug_hexdump: eight hex digits of the address, ": ".
bool html_trace::is_dump_line(size_t at) const {
  constexpr size_t OPEN = sizeof "<div class=\"dbg\">" - 1;
  if (at + OPEN + 10 > used_) return false;
  const char* p = buffer_ + at + OPEN;
  for (int i = 0; i < 8; ++i) {
    if (!strchr("0123456789abcdef", p[i]) || p[i] == 0) return false;
  }
  return p[8] == ':' && p[9] == ' ';
}

// The data check dumps the expected bytes first, the text check the given
// text; the actual call's entry follows both.
void html_trace::label_dumps(const char* diagnostic) {
  static const char DATA[] = "\n  data differ at offset ";
  static const char TEXTS[] = "\n  texts differ at offset ";
  bool is_data = true;
  const char* at = strstr(diagnostic, DATA);
  if (!at) {
    at = strstr(diagnostic, TEXTS);
    is_data = false;
  }
  if (!at) return;
  unsigned offset = 0;
  unsigned expected = 0;
  unsigned actual = 0;
  if (sscanf(at + (is_data ? sizeof DATA : sizeof TEXTS) - 1, "%u: expected %u bytes, got %u", &offset, &expected,
             &actual) != 3) {
    return;
  }
  size_t first = is_data ? (expected + 15) / 16 : (actual + 15) / 16;
  size_t second = is_data ? (actual + 15) / 16 : (expected + 15) / 16;
  size_t lines = first + second;
  if (lines == 0 || lines + 1 > debug_count_ || lines + 1 > DEBUG_KEPT || flushes_ != row_flushes_) return;
  auto entry = [this](size_t back) { return debug_at_[(debug_count_ - 1 - back) % DEBUG_KEPT]; };
  if (is_dump_line(entry(0))) return;
  for (size_t k = 1; k <= lines; ++k) {
    if (!is_dump_line(entry(k))) return;
  }
  if (lines + 2 <= debug_count_ && lines + 2 <= DEBUG_KEPT && is_dump_line(entry(lines + 1))) return;
  static const char EXPECTED[] = " data-dump=\"expected\"";
  static const char ACTUAL[] = " data-dump=\"actual\"";
  constexpr size_t AFTER = sizeof "<div class=\"dbg\"" - 1;
  if (sizeof EXPECTED + sizeof ACTUAL > PAGE_BUFFER_SIZE - used_) return;
  // The later one first, so that the earlier offset holds.
  const char* later = is_data ? ACTUAL : EXPECTED;
  const char* earlier = is_data ? EXPECTED : ACTUAL;
  if (second > 0) insert_at(entry(second) + AFTER, later, strlen(later));
  if (first > 0) insert_at(entry(lines) + AFTER, earlier, strlen(earlier));
}

bool html_trace::mark_last_row() {
  static const char ID[] = " id=\"failed-step\"";
  constexpr size_t N = sizeof ID - 1;
  constexpr size_t AFTER = 4;  // "<div"
  if (row_flushes_ != flushes_ || N > PAGE_BUFFER_SIZE - used_) return false;
  char* at = buffer_ + row_at_ + AFTER;
  memmove(at + N, at, used_ - row_at_ - AFTER);
  memcpy(at, ID, N);
  used_ += N;
  return true;
}

// Consecutive debug entries share one foldable block. The document adds a
// line feed to each text, so a CR at its end is part of a CR LF pair there.
void html_trace::debug_entry(const char* text, uint32_t length) {
  if (!is_writing()) return;
  if (!in_debug_run_) {
    put("<details class=\"debug\" open=\"\"><summary>debug</summary>\n");
    in_debug_run_ = true;
  }
  if (length > 0 && text[length - 1] == '\r') --length;
  if (PAGE_BUFFER_SIZE - used_ < 64) flush();
  debug_at_[debug_count_++ % DEBUG_KEPT] = static_cast<uint32_t>(used_);
  put("<div class=\"dbg\">");
  put_text(text, length, CHARACTERS);
  put("</div>\n");
}

void html_trace::error(const run_failure& failure) {
  if (failure.kind == run_failure::TEST_ERROR && failure.in_document) {
    error_entry(failure.cause, failure.script, &failure);
  }
}

void html_trace::result_closed(const char* path, int error) {
  if (error != 0 && !error_told_) error_entry("result write failed", path);
  finish();
}

void html_trace::error_entry(const char* cause, const char* script_path, const run_failure* failure) {
  error_told_ = true;
  if (!is_writing()) return;
  end_debug_run();
  if (!has_error_) {
    has_error_ = true;
    if (cause) {
      size_t n = strlen(cause) + 1;
      error_cause_ = static_cast<char*>(malloc(n));
      if (!error_cause_) {
        write_error_ = ENOMEM;
        return;
      }
      memcpy(error_cause_, cause, n);
    }
  }
  // The failing step's row is the last one, when its script and line are
  // the place's.
  if (failure) label_dumps(failure->text);
  bool linked = failure && failure->at_last_step && failure->line != 0 && row_script_ == failure->file &&
                row_line_ == failure->line && mark_last_row();
  put("<div class=\"error\" id=\"error\" data-obj=\"test-engine\"><b>error</b> <span class=\"cause\">");
  if (cause) put_text(cause, strlen(cause), VALUE);
  put("</span> <span class=\"file\">");
  if (script_path) put_text(script_path, strlen(script_path), VALUE);
  put("</span>");
  if (linked) {
    put(" <a class=\"at\" href=\"#failed-step\">step ");
    put_number(steps_);
    put(", line ");
    put_number(failure->line);
    put("</a>");
  }
  if (failure && failure->text[0]) {
    put("<pre class=\"diagnostic\">");
    put_text(failure->text, strlen(failure->text), CHARACTERS);
    put("</pre>");
  }
  put("</div>\n");
}

bool html_trace::reserve_objects(size_t need) {
  if (objects_length_ + need <= objects_capacity_) return true;
  size_t capacity = objects_capacity_ ? objects_capacity_ : OBJECTS_START;
  while (objects_length_ + need > capacity) capacity *= 2;
  char* grown = static_cast<char*>(realloc(objects_, capacity));
  if (!grown) {
    if (write_error_ == 0) write_error_ = ENOMEM;
    return false;
  }
  objects_ = grown;
  objects_capacity_ = capacity;
  return true;
}

void html_trace::object(const char* name, const char* colour) {
  if (!name) name = "";
  size_t length = strlen(name);
  size_t need = 6 + length + 1;
  if (!reserve_objects(need)) return;
  memcpy(objects_ + objects_length_, colour, 6);
  memcpy(objects_ + objects_length_ + 6, name, length + 1);
  objects_length_ += need;
}

void html_trace::finish() {
  if (!file_ || finished_) return;
  finished_ = true;
  if (write_error_ == 0) write_closing();
  FILE* file = file_;
  file_ = nullptr;
  close_output(file, write_error_, "page write failed", "trace page", path_);
}

void html_trace::write_closing() {
  end_debug_run();
  char count[32];
  snprintf(count, sizeof count, "%llu", static_cast<unsigned long long>(steps_));
  put("</main>\n<header class=\"summary\"><h1>module_test trace</h1><p class=\"count\"><b>");
  put_string(count);
  put("</b> steps</p>");
  if (has_error_) {
    put("<p class=\"failed\"><a href=\"#error\">Error: ");
    if (error_cause_) put_text(error_cause_, strlen(error_cause_), VALUE);
    put("</a></p>");
  }
  // Each entry of the objects section, the engine's first: a legend entry,
  // then a rule that gives the object's rows its colour. A name announced
  // twice takes its last colour, since the later rule wins.
  auto for_each_object = [this](auto&& visit) {
    visit(ENGINE_NAME, ENGINE_COLOUR);
    for (size_t at = 0; at < objects_length_;) {
      const char* name = objects_ + at + 6;
      visit(name, objects_ + at);
      at += 6 + strlen(name) + 1;
    }
  };
  put("<ul class=\"legend\">");
  for_each_object([this](const char* name, const char* colour) {
    put("<li class=\"obj\" data-obj=\"");
    put_text(name, strlen(name), VALUE);
    put("\" style=\"background:#");
    put(colour, 6);
    put("\">");
    put_text(name, strlen(name), VALUE);
    put(" <code>");
    put(colour, 6);
    put("</code></li>");
  });
  put("</ul></header>\n<style>");
  for_each_object([this](const char* name, const char* colour) {
    put("[data-obj=\"");
    put_text(name, strlen(name), CSS_STRING);
    put("\"]{background:#");
    put(colour, 6);
    put("}\n");
  });
  put("</style>\n</body></html>\n");
  flush();
}
