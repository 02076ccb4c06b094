#include "doubles/call_check.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/engine_api.h"
#include "engine/object.h"
#include "engine/step_data.h"

call_arg text_arg(const char* name, const char* value) { return {call_arg::TEXT, name, value}; }

call_arg escaped_text_arg(const char* name, const char* value) { return {call_arg::ESCAPED_TEXT, name, value}; }

call_arg number_arg(const char* name, long value) { return {call_arg::NUMBER, name, nullptr, value}; }

call_arg flag_arg(const char* name, bool value) { return {call_arg::FLAG, name, nullptr, value ? 1 : 0}; }

call_arg returned_arg(const char* name) { return {call_arg::RETURNED, name}; }

// Data has no attribute name: it is compared with the call's data child element, and write_record
// must skip it before using the name.
call_arg data_arg(const uint8_t* bytes, uint32_t length) {
  return {call_arg::DATA, nullptr, nullptr, 0, bytes, length};
}

namespace {

// MISSED means there is no such call: no step, another operation, or a selecting argument that
// differs. FAILED means the call was found but another argument differs.
enum class outcome { MATCHED, MISSED, FAILED };

// Bytes shown on each side of the first difference.
constexpr uint32_t WINDOW_BEFORE = 8;
constexpr uint32_t WINDOW_BYTES = 16;

void note_window(const char* label, const uint8_t* bytes, uint32_t length, uint32_t from) {
  // Room for the padded label, up to eight offset digits with the colon, and three characters for
  // each byte shown.
  char line[16 + 10 + WINDOW_BYTES * 3 + 1];
  int n = snprintf(line, sizeof line, "%-9s%04x:", label, from);
  // Stops at the end of the bytes, so the shorter side prints fewer of them, or none.
  for (uint32_t i = from; i < length && i < from + WINDOW_BYTES; ++i) n += snprintf(line + n, sizeof line - n, " %02x", bytes[i]);
  diagnostic_note("%s", line);
}

// Both lengths, the first differing offset and a window of both around it.
void note_difference(const char* what, const uint8_t* expected, uint32_t expected_length, const uint8_t* actual,
                     uint32_t actual_length) {
  uint32_t common = expected_length < actual_length ? expected_length : actual_length;
  // If one side is a prefix of the other, this ends at the shorter length: five bytes against the
  // same five plus two more differ at offset 5.
  uint32_t at = 0;
  while (at < common && expected[at] == actual[at]) ++at;
  diagnostic_note("%s differ at offset %u: expected %u bytes, got %u", what, at, expected_length, actual_length);
  // Tested before subtracting, since the offsets are unsigned: a difference at 20 starts the
  // window at 12, one at 3 starts it at 0.
  uint32_t from = at > WINDOW_BEFORE ? at - WINDOW_BEFORE : 0;
  note_window("expected", expected, expected_length, from);
  note_window("actual", actual, actual_length, from);
  // Skips the label (9), a four-digit offset with its colon (5), three columns per earlier byte
  // and one space. For at = 20 and from = 12 that is 39 columns, which puts the carets under the
  // ninth byte.
  diagnostic_note("%*s^^", static_cast<int>(9 + 5 + 3 * (at - from) + 1), "");
}

bool data_matches(const xml_io& doc, uint16_t call, const call_arg& arg) {
  uint16_t element = doc.child_element(call, "data");
  // A step without a data element doesn't match, even when the call passed zero bytes.
  if (element == XML_NONE) return false;
  uint8_t expected[STEP_DATA_MAX];
  uint32_t expected_length = step_data(doc, element, expected);
  // Lengths are compared first, so memcmp stays within both buffers; for zero bytes it is not
  // called and the pointer doesn't matter.
  if (expected_length == arg.length && (arg.length == 0 || memcmp(expected, arg.bytes, arg.length) == 0)) return true;
  debug_hexdump(expected, expected_length);
  debug_hexdump(arg.bytes, arg.length);
  note_difference("data", expected, expected_length, arg.bytes, arg.length);
  return false;
}

bool matches(const xml_io& doc, uint16_t call, const call_arg& arg) {
  switch (arg.kind) {
    case call_arg::TEXT:
      return text_equal(doc.attribute(call, arg.name), arg.text);
    case call_arg::ESCAPED_TEXT: {
      const char* expected = doc.attribute(call, arg.name);
      if (text_equal(expected, arg.text)) return true;
      // The given text first: the other way round from data.
      uint32_t given_length = arg.text ? uint32_t(strlen(arg.text)) : 0;
      uint32_t expected_length = expected ? uint32_t(strlen(expected)) : 0;
      debug_hexdump(arg.text, given_length);
      debug_hexdump(expected, expected_length);
      // A null text is shown as an empty one, with length 0.
      note_difference("texts", reinterpret_cast<const uint8_t*>(expected ? expected : ""), expected_length,
                      reinterpret_cast<const uint8_t*>(arg.text ? arg.text : ""), given_length);
      return false;
    }
    case call_arg::NUMBER:
      return attribute_number(call, arg.name) == arg.number;
    case call_arg::FLAG:
      return doc.attribute_bool(call, arg.name) == (arg.number != 0);
    case call_arg::RETURNED:
      return true;
    case call_arg::DATA:
      return data_matches(doc, call, arg);
  }
  return false;
}

// Sets call to the operation element, the first element child of the step. It may be set on a
// mismatch too, so callers use it only after MATCHED.
outcome match(const char* object, const char* operation, std::initializer_list<call_arg> args, uint16_t* call) {
  uint16_t step = current_engine->next_check(object);
  const xml_io& doc = *current_engine->script_doc();
  *call = step == XML_NONE ? XML_NONE : doc.first_child(XML_ELEMENT, step);
  if (*call == XML_NONE || !xml_same_text(doc.node_text(*call), operation)) return outcome::MISSED;
  for (const call_arg& arg : args) {
    // The first mismatch decides, so the order of arguments matters: a plain argument that differs
    // ahead of a selecting one gives FAILED, not MISSED.
    if (!matches(doc, *call, arg)) return arg.selects ? outcome::MISSED : outcome::FAILED;
  }
  return outcome::MATCHED;
}

// The record the script should have held: <chk obj="object"><operation
// name="value" .../></chk>, or with a <data/> child. Sized from its
// contents, so a long text is written whole.
std::string record_of(const char* object, const char* operation, std::initializer_list<call_arg> args) {
  std::string record = std::string("<chk obj=\"") + object + "\"><" + operation;
  bool has_data = false;
  for (const call_arg& arg : args) {
    if (arg.kind == call_arg::DATA) {
      has_data = true;
      continue;
    }
    record += std::string(" ") + arg.name + "=\"";
    switch (arg.kind) {
      case call_arg::TEXT:
        record += arg.text ? arg.text : "";
        break;
      case call_arg::ESCAPED_TEXT: {
        uint32_t length = arg.text ? uint32_t(strlen(arg.text)) : 0;
        size_t at = record.size();
        // Each byte escapes to at most six.
        record.resize(at + 6 * size_t{length});
        record.resize(at + xml_escape(arg.text ? arg.text : "", length, &record[at]));
        break;
      }
      case call_arg::NUMBER:
        record += std::to_string(static_cast<int>(arg.number));
        break;
      case call_arg::FLAG:
        record += arg.number ? "true" : "false";
        break;
      default:  // a returned value is shown empty
        break;
    }
    record += '"';
  }
  record += has_data ? std::string("><data/></") + operation + ">" : std::string("/>");
  record += "</chk>";
  return record;
}

// Why the call cannot stand in a script as the step's new element; "" when
// it can.
std::string unwritable(std::initializer_list<call_arg> args) {
  for (const call_arg& arg : args) {
    if (arg.kind == call_arg::DATA && arg.length > STEP_DATA_MAX) {
      return "its data are " + std::to_string(arg.length) + " bytes, more than a step's data deliver (" +
             std::to_string(STEP_DATA_MAX) + ")";
    }
    if ((arg.kind != call_arg::TEXT && arg.kind != call_arg::ESCAPED_TEXT) || !arg.text) continue;
    for (const char* p = arg.text; *p; ++p) {
      // XML has no way to write these in an attribute value.
      if (static_cast<unsigned char>(*p) < 0x20 && *p != '\n' && *p != '\r') {
        return std::string("its ") + arg.name + " holds a control byte a script cannot carry";
      }
    }
  }
  return "";
}

void append_escaped(std::string& out, const char* text) {
  uint32_t length = text ? uint32_t(strlen(text)) : 0;
  size_t at = out.size();
  out.resize(at + 6 * size_t{length});  // each byte escapes to at most six
  out.resize(at + xml_escape(text ? text : "", length, &out[at]));
}

// The step as it should read after the call that came, in the form the
// runner echoes: the record's attributes escaped, the data in full, and the
// values the double returns as the script gave them (call, in doc).
std::string step_of(const char* object, const char* operation, std::initializer_list<call_arg> args,
                    const xml_io& doc, uint16_t call) {
  std::string step = "<chk obj=\"";
  append_escaped(step, object);
  step += std::string("\"><") + operation;
  std::string data;
  for (const call_arg& arg : args) {
    if (arg.kind == call_arg::DATA) {
      data += step_data_element(arg.bytes, arg.length);
      continue;
    }
    const char* value = arg.text;
    std::string number;
    if (arg.kind == call_arg::NUMBER) {
      value = (number = std::to_string(static_cast<int>(arg.number))).c_str();
    } else if (arg.kind == call_arg::FLAG) {
      value = arg.number ? "true" : "false";
    } else if (arg.kind == call_arg::RETURNED) {
      value = doc.attribute(call, arg.name);
      if (!value) continue;
    }
    step += std::string(" ") + arg.name + "=\"";
    append_escaped(step, value);
    step += '"';
  }
  step += data.empty() ? std::string("/>") : ">" + data + "</" + operation + ">";
  return step + "</chk>";
}

}  // namespace

uint16_t check_call(const char* object, const char* operation, std::initializer_list<call_arg> args) {
  uint16_t call;
  outcome result = match(object, operation, args, &call);
  if (result == outcome::MATCHED) {
    current_engine->check_passed(object, operation);
    return call;
  }
  // The engine writes the record as a debug entry and shows it as the
  // diagnostic's actual call.
  std::string record = record_of(object, operation, args);
  if (result == outcome::FAILED && current_engine->updates_steps()) {
    std::string refusal = unwritable(args);
    if (refusal.empty()) {
      std::string step = step_of(object, operation, args, *current_engine->script_doc(), call);
      if (current_engine->step_updated(object, operation, record.data(), uint32_t(record.size()), step.data(),
                                       uint32_t(step.size()))) {
        current_engine->call_taken(object, operation);  // the updated step exercised the call
        return call;
      }
    } else {
      diagnostic_note("not updated: %s", refusal.c_str());
    }
  }
  current_engine->check_failed(result == outcome::FAILED ? "check failed" : "check missed", object, operation,
                               record.data(), uint32_t(record.size()));
  __builtin_unreachable();  // check_failed ends the process; the call is virtual, so the compiler cannot tell
}

uint16_t find_call(const char* object, const char* operation, std::initializer_list<call_arg> args) {
  uint16_t call;
  if (match(object, operation, args, &call) != outcome::MATCHED) return XML_NONE;
  current_engine->call_taken(object, operation);
  return call;
}
