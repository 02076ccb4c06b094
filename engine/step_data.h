// Byte data described by a step's data element: a literal (optionally
// repeated to a length) or hexadecimal / text content with digest, cipher,
// encoding and control-byte elements. Used by the test doubles.
#pragma once
#include <cstdint>
#include <string>

#include "foundation/step_data_element.h"  // the form data are written in
#include "foundation/xml_io.h"

constexpr uint32_t STEP_DATA_MAX = 8192;         // bytes delivered to a caller
constexpr uint32_t STEP_DATA_WORK = 200000;      // bytes a description may produce

// What a data element may hold, for whoever checks a script without decoding
// it: the element's own attributes, and every element its content may hold
// with the attributes that element reads. The decoder's table takes its
// names from here, in this order.
struct step_data_word {
  const char* name;
  const char* attributes[6];  // null after the last
  bool reads_content;         // its content is decoded; else it is ignored
};
inline constexpr const char* STEP_DATA_ATTRIBUTES[] = {"type", "data", "len"};
inline constexpr step_data_word STEP_DATA_WORDS[] = {
    {"sha1", {"type"}, true},
    {"sha256", {"type"}, true},
    {"md5", {"type"}, true},
    {"rc4", {"type", "pwd", "pwd-padding", "key", "padding"}, true},
    {"urlencode", {"type"}, true},
    {"base64encode", {"type"}, true},
    {"s", {}, false},
    {"z", {}, false},
    {"crlf", {}, false},
    {"cr", {}, false},
    {"lf", {}, false},
};

// Decodes the data element at node into out (STEP_DATA_MAX bytes) and returns
// the number of bytes delivered there, never more than STEP_DATA_MAX. Longer
// data are cut with a debug entry saying so. XML_NONE returns 0.
uint32_t step_data(const xml_io& doc, uint16_t node, uint8_t* out);

// Decodes the children of parent (hex or text mode) into out and returns the
// bytes appended; never writes more than capacity bytes.
uint32_t decode_data(const xml_io& doc, uint16_t parent, bool hex_mode, uint8_t* out, uint32_t capacity);

