#include "engine/step_data.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/codecs.h"
#include "foundation/digests.h"
#include "engine/engine_api.h"

namespace {

constexpr uint32_t OPERATION_AREA = 1000;  // decoded content of a digest or "rc4"
constexpr uint32_t ENCODE_AREA = 999;      // content of "urlencode" / "base64encode", NUL after it
constexpr uint32_t KEY_AREA = 128;         // RC4 key bytes
constexpr uint32_t ENCODER_OUTPUT = 3000;  // url_form_encode's limit with its terminator
constexpr size_t REFERENCE_COPY = 32;      // a reference decoded from a copy of itself
static_assert(ENCODER_OUTPUT >= URL_FORM_MAX + 1, "url form output");

// The attribute names, as declared in step_data.h.
constexpr const char* TYPE = STEP_DATA_ATTRIBUTES[0];
constexpr const char* DATA = STEP_DATA_ATTRIBUTES[1];
constexpr const char* LEN = STEP_DATA_ATTRIBUTES[2];
constexpr const char* RC4_PWD = STEP_DATA_WORDS[3].attributes[1];
constexpr const char* RC4_PWD_PADDING = STEP_DATA_WORDS[3].attributes[2];
constexpr const char* RC4_KEY = STEP_DATA_WORDS[3].attributes[3];
constexpr const char* RC4_PADDING = STEP_DATA_WORDS[3].attributes[4];
static_assert(ENCODER_OUTPUT >= 4 * ((ENCODE_AREA + 2) / 3) + 1, "base64 output");

// The output of one decoding level: never written beyond capacity; what does
// not fit is dropped and remembered in cut, for the owner to report.
struct sink {
  uint8_t* out;
  uint32_t capacity;
  uint32_t length = 0;
  bool cut = false;

  sink(uint8_t* area, uint32_t size) : out(area), capacity(size) {}

  uint32_t room() const { return capacity - length; }

  void put(const void* bytes, uint32_t n) {
    if (n > room()) {
      n = room();
      cut = true;
    }
    memcpy(out + length, bytes, n);
    length += n;
  }

  void put_byte(uint8_t b) { put(&b, 1); }

  // Two lower-case hexadecimal digits per byte.
  void put_hex(const uint8_t* bytes, uint32_t n) {
    static const char digits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < n; ++i) {
      const char pair[2] = {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
      put(pair, 2);
    }
  }
};


// A number attribute read with base detection; false when missing.
bool number_attribute(const xml_io& doc, uint16_t element, const char* name, long* value) {
  const char* text = doc.attribute(element, name);
  if (text == nullptr) return false;
  *value = strtol(text, nullptr, 0);
  return true;
}

// The content of an operation element is hex when its own "type" says so.
bool content_is_hex(const xml_io& doc, uint16_t element) {
  const char* type = doc.attribute(element, TYPE);
  return type != nullptr && strcmp(type, "hex") == 0;
}

// Where a decoded text ends once the line break (CR LF or LF) and the
// blanks that close a multi-line content are dropped. Fed the decoded text
// in one or more pieces; only blanks (0x20) count as indentation.
struct line_break_trim {
  uint32_t total = 0;
  uint32_t last = 0;          // offset of the last byte that is not a blank
  bool has_last = false;
  uint8_t last_byte = 0;
  uint8_t before_last = 0;    // the byte before it (0 when none)
  uint8_t previous = 0;

  void feed(const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i, ++total) {
      if (bytes[i] != ' ') {
        has_last = true;
        last = total;
        last_byte = bytes[i];
        before_last = total == 0 ? 0 : previous;
      }
      previous = bytes[i];
    }
  }

  uint32_t kept() const {
    if (!has_last || last_byte != '\n') return total;
    return before_last == '\r' ? last - 1 : last;
  }
};

void decode_children(const xml_io& doc, uint16_t parent, bool hex_mode, sink& out);

void append_hex_text(const xml_io& doc, uint16_t node, sink& out) {
  const char* p = doc.node_text(node);
  const char* end = p + doc.node_length(node);
  while (p < end) {
    if (out.room() == 0) {
      // Full: the content is cut only if another digit pair follows.
      for (; p + 1 < end; ++p) {
        if (is_hex_digit(p[0]) && is_hex_digit(p[1])) {
          out.cut = true;
          break;
        }
      }
      return;
    }
    if (!is_hex_digit(*p)) {
      // Blanks, line breaks and other separators between pairs are skipped.
      ++p;
      continue;
    }
    const char* stop = p;
    out.length += hex_decode_within(p, end, &stop, out.out + out.length, out.room());
    p = stop == p ? p + 1 : stop;
  }
}

// One reference, from its '&' to its ';' (both included), decoded as the XML
// reader decodes it into out (at least 4 bytes). One too long for the copy
// here is read by the reader's own rules first: a number is the value the
// reader would convert, written shortly; a name that long is no known one.
uint32_t decode_reference(const char* amp, const char* semi, char* out) {
  char reference[REFERENCE_COPY + 1];
  size_t n = size_t(semi - amp) + 1;
  if (n > REFERENCE_COPY) {
    if (amp[1] == '#') {
      unsigned long value = amp[2] == 'x' ? strtoul(amp + 3, nullptr, 16) : strtoul(amp + 2, nullptr, 10);
      n = size_t(snprintf(reference, sizeof reference, "&#x%lx;", value));
    } else {
      n = 2;
      memcpy(reference, "&;", n);
    }
  } else {
    memcpy(reference, amp, n);
  }
  reference[n] = 0;
  return xml_decode_entities(out, reference);
}

// References are decoded into the output, never in the script's own text.
// A text that may not fit its area is decoded reference by reference, each
// running from its '&' to the next ';' as for the reader, however far apart.
__attribute__((noinline)) void append_text(const xml_io& doc, uint16_t node, sink& out) {
  const char* text = doc.node_text(node);
  uint32_t length = doc.node_length(node);
  line_break_trim trim;
  if (length < out.room()) {
    uint8_t* at = out.out + out.length;
    uint32_t n = xml_decode_entities(reinterpret_cast<char*>(at), text);
    trim.feed(at, n);
    out.length += trim.kept();
    return;
  }
  // Everything decoded is fed to the trim; only what fits is stored.
  uint32_t start = out.length;
  uint32_t stored = 0;
  auto append = [&](const void* bytes, uint32_t n) {
    trim.feed(static_cast<const uint8_t*>(bytes), n);
    uint32_t room = out.capacity - start - stored;
    uint32_t take = n < room ? n : room;
    memcpy(out.out + start + stored, bytes, take);
    stored += take;
  };
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* amp = static_cast<const char*>(memchr(p, '&', size_t(end - p)));
    const char* semi = amp ? static_cast<const char*>(memchr(amp, ';', size_t(end - amp))) : nullptr;
    if (semi == nullptr) {  // no reference, or an unterminated one that stays as it is
      append(p, uint32_t(end - p));
      break;
    }
    append(p, uint32_t(amp - p));
    char decoded[8];
    append(decoded, decode_reference(amp, semi, decoded));
    p = semi + 1;
  }
  uint32_t kept = trim.kept();
  if (kept > stored) {
    out.cut = true;
    kept = stored;
  }
  out.length = start + kept;
}

void report_cut(const sink& content, const char* operation) {
  if (content.cut) debug_print("step data: content of <%s> cut to %u bytes", operation, content.capacity);
}

// Appends a result of bytes: as they are in hex mode, as their hexadecimal
// text in text mode.
void put_result(const uint8_t* bytes, uint32_t n, bool hex_mode, sink& out) {
  if (hex_mode) {
    out.put(bytes, n);
  } else {
    out.put_hex(bytes, n);
  }
}

// What an element appends, given its content decoded into its own area (an
// empty area for elements whose content is not read) and the enclosing mode.
using operation_handler = void (*)(const xml_io& doc, uint16_t element, sink& content, bool hex_mode, sink& out);

template <class context, void (*init)(context*), void (*update)(context*, const uint8_t*, unsigned),
          void (*final)(uint8_t*, context*), uint32_t size>
__attribute__((noinline)) void append_digest(const xml_io&, uint16_t, sink& content, bool hex_mode, sink& out) {
  uint8_t digest[size];
  context state;
  init(&state);
  update(&state, content.out, content.length);
  final(digest, &state);
  put_result(digest, size, hex_mode, out);
}

// Enciphers the content (a 1000-byte area) in place with the element's key.
__attribute__((noinline)) void append_rc4(const xml_io& doc, uint16_t element, sink& content, bool hex_mode,
                                          sink& out) {
  uint8_t key[KEY_AREA];
  uint32_t key_length = 0;
  long padding = 0;
  if (const char* pwd = doc.attribute(element, RC4_PWD)) {
    size_t length = strlen(pwd);
    if (length > KEY_AREA) {
      debug_print("step data: rc4 \"pwd\" cut to %u bytes", KEY_AREA);
      length = KEY_AREA;
    }
    memcpy(key, pwd, length);
    key_length = uint32_t(length);
    if (number_attribute(doc, element, RC4_PWD_PADDING, &padding) && padding > long(key_length)) {
      if (padding > long(KEY_AREA)) {
        debug_print("step data: rc4 \"pwd-padding\" %ld cut to %u", padding, KEY_AREA);
        padding = KEY_AREA;
      }
      memset(key + key_length, 0, size_t(padding) - key_length);
      key_length = uint32_t(padding);
    }
  } else if (const char* hex = doc.attribute(element, RC4_KEY)) {
    const char* stop = hex;
    key_length = hex_decode(hex, &stop, key, KEY_AREA, true);
    if (key_length == KEY_AREA && is_hex_digit(stop[0]) && is_hex_digit(stop[1])) {
      debug_print("step data: rc4 \"key\" cut to %u bytes", KEY_AREA);
    }
  }
  if (key_length == 0) debug_print("step data: rc4 without key bytes, keyed with one NUL byte");

  if (number_attribute(doc, element, RC4_PADDING, &padding) && padding > long(content.length)) {
    if (padding > long(content.capacity)) {
      debug_print("step data: rc4 \"padding\" %ld cut to %u", padding, content.capacity);
      padding = content.capacity;
    }
    memset(content.out + content.length, 0, size_t(padding) - content.length);
    content.length = uint32_t(padding);
  }

  rc4_state state;
  rc4_set_key(&state, key_length, key);
  rc4_crypt(&state, content.length, content.out, content.out);
  put_result(content.out, content.length, hex_mode, out);
}

__attribute__((noinline)) void append_urlencode(const xml_io&, uint16_t, sink& content, bool, sink& out) {
  char encoded[ENCODER_OUTPUT];
  content.out[content.length] = 0;  // the area holds one byte more than the content
  out.put(encoded, uint32_t(url_form_encode(reinterpret_cast<const char*>(content.out), encoded)));
}

__attribute__((noinline)) void append_base64(const xml_io&, uint16_t, sink& content, bool, sink& out) {
  char encoded[ENCODER_OUTPUT];
  out.put(encoded, uint32_t(base64_encode(content.out, int(content.length), encoded)));
}

template <char... bytes>
void append_bytes(const xml_io&, uint16_t, sink&, bool, sink& out) {
  const char text[] = {bytes...};
  out.put(text, sizeof text);
}

// Every element step data knows: its name, the capacity its content is
// decoded into (0: the content is not read) and what it appends.
struct operation {
  const char* name;
  uint32_t area;
  operation_handler append;
};

constexpr operation OPERATIONS[] = {
    {STEP_DATA_WORDS[0].name, OPERATION_AREA, append_digest<sha1_context, sha1_init, sha1_update, sha1_final, 20>},
    {STEP_DATA_WORDS[1].name, OPERATION_AREA,
     append_digest<sha256_context, sha256_init, sha256_update, sha256_final, 32>},
    {STEP_DATA_WORDS[2].name, OPERATION_AREA, append_digest<md5_context, md5_init, md5_update, md5_final, 16>},
    {STEP_DATA_WORDS[3].name, OPERATION_AREA, append_rc4},
    {STEP_DATA_WORDS[4].name, ENCODE_AREA, append_urlencode},
    {STEP_DATA_WORDS[5].name, ENCODE_AREA, append_base64},
    {STEP_DATA_WORDS[6].name, 0, append_bytes<' '>},
    {STEP_DATA_WORDS[7].name, 0, append_bytes<'\0'>},
    {STEP_DATA_WORDS[8].name, 0, append_bytes<'\r', '\n'>},
    {STEP_DATA_WORDS[9].name, 0, append_bytes<'\r'>},
    {STEP_DATA_WORDS[10].name, 0, append_bytes<'\n'>},
};
// One for one with the declared words, and content read exactly where the
// words say so.
constexpr bool operations_are_words() {
  if (sizeof OPERATIONS / sizeof OPERATIONS[0] != sizeof STEP_DATA_WORDS / sizeof STEP_DATA_WORDS[0]) return false;
  for (size_t i = 0; i < sizeof OPERATIONS / sizeof OPERATIONS[0]; ++i) {
    if ((OPERATIONS[i].area > 0) != STEP_DATA_WORDS[i].reads_content) return false;
  }
  return true;
}
static_assert(operations_are_words(), "the decoder's operations are the declared step data words");
static_assert(ENCODE_AREA < OPERATION_AREA, "an encoding's area holds its content and a NUL");

// An element: its own content decoded into its own area, then its result
// appended in the enclosing mode. Only the area stays on the stack while
// nested operations are decoded. A name no entry has appends nothing, and
// says so, since the data then lack what the script meant to put there.
void append_element(const xml_io& doc, uint16_t element, bool hex_mode, sink& out) {
  const char* name = doc.node_text(element);
  for (const operation& op : OPERATIONS) {
    if (!xml_same_text(name, op.name)) continue;
    uint8_t area[OPERATION_AREA];
    sink content(area, op.area);
    if (op.area > 0) {
      decode_children(doc, element, content_is_hex(doc, element), content);
      report_cut(content, op.name);
    }
    return op.append(doc, element, content, hex_mode, out);
  }
  debug_print("step data: unknown element <%s> adds nothing", name);
}

void decode_children(const xml_io& doc, uint16_t parent, bool hex_mode, sink& out) {
  for (uint16_t child = doc.first_child(XML_ANY, parent); child != XML_NONE;
       child = doc.next_sibling(XML_ANY, parent, child)) {
    switch (doc.node_kind(child)) {
      case XML_TEXT:
        if (hex_mode) {
          append_hex_text(doc, child, out);
        } else {
          append_text(doc, child, out);
        }
        break;
      case XML_ELEMENT:
        append_element(doc, child, hex_mode, out);
        break;
      default:  // attributes
        break;
    }
  }
}

// Hands at most STEP_DATA_MAX bytes to the caller and says when there were
// more; the delivered length is what the caller compares and copies.
uint32_t deliver(const uint8_t* data, uint32_t length, bool overflowed, uint8_t* out) {
  if (overflowed) {
    debug_print("step data cut to %u of more than %u bytes", STEP_DATA_MAX, STEP_DATA_WORK);
  } else if (length > STEP_DATA_MAX) {
    debug_print("step data cut to %u of %u bytes", STEP_DATA_MAX, length);
  }
  if (length > STEP_DATA_MAX) length = STEP_DATA_MAX;
  memcpy(out, data, length);
  return length;
}

// Byte i of the repeated literal is byte i mod L of the text; only the part
// that is delivered is produced.
uint32_t deliver_repeated(const char* text, uint32_t text_length, uint32_t length, uint8_t* out) {
  if (length > STEP_DATA_MAX) debug_print("step data cut to %u of %u bytes", STEP_DATA_MAX, length);
  uint32_t n = length < STEP_DATA_MAX ? length : STEP_DATA_MAX;
  for (uint32_t i = 0; i < n;) {
    uint32_t piece = n - i < text_length ? n - i : text_length;
    memcpy(out + i, text, piece);
    i += piece;
  }
  return n;
}

}  // namespace

uint32_t decode_data(const xml_io& doc, uint16_t parent, bool hex_mode, uint8_t* out, uint32_t capacity) {
  sink result(out, capacity);
  decode_children(doc, parent, hex_mode, result);
  if (result.cut) debug_print("step data cut to %u bytes", capacity);
  return result.length;
}

uint32_t step_data(const xml_io& doc, uint16_t node, uint8_t* out) {
  if (node == XML_NONE) return 0;
  const char* type = doc.attribute(node, TYPE);
  const char* data = doc.attribute(node, DATA);

  if (data != nullptr && data[0] != 0) {
    uint32_t text_length = uint32_t(strlen(data));
    long length = 0;
    if (number_attribute(doc, node, LEN, &length) && length >= 1 && length < long(STEP_DATA_WORK)) {
      return deliver_repeated(data, text_length, uint32_t(length), out);
    }
    return deliver(reinterpret_cast<const uint8_t*>(data), text_length, false, out);
  }

  if (type == nullptr) return 0;
  bool hex_mode = strcmp(type, "hex") == 0;
  if (!hex_mode && strcmp(type, "text") != 0) return 0;

  // One engine thread and no recursion into step_data: one static area
  // serves every call; nested operations use areas of their own.
  static uint8_t work[STEP_DATA_WORK];
  sink result(work, STEP_DATA_WORK);
  decode_children(doc, node, hex_mode, result);
  return deliver(work, result.length, result.cut, out);
}
