// The check pattern every double of the runner follows, written once: the
// next step must be a "chk" of the double whose first child element is the
// call made, its compared attributes equal to the actual arguments. The
// check record a mismatch writes is built from the same list of arguments.
#pragma once
#include <cstdint>
#include <initializer_list>

// One argument of a call: how it is compared with the expected call and how
// the check record shows it. Made by the functions below.
struct call_arg {
  enum kind_t : uint8_t { TEXT, ESCAPED_TEXT, NUMBER, FLAG, RETURNED, DATA };
  kind_t kind;
  const char* name = nullptr;      // the attribute; none for DATA
  const char* text = nullptr;      // TEXT, ESCAPED_TEXT
  long number = 0;                 // NUMBER, FLAG
  const uint8_t* bytes = nullptr;  // DATA
  uint32_t length = 0;             // DATA
  bool selects = false;            // a differing value means another call

  // A differing value is reported as a missed call ("check missed"): the
  // script expected another kind of call, not this one with another value.
  call_arg selecting() const {
    call_arg a = *this;
    a.selects = true;
    return a;
  }
};

// Compared as text (text_equal: a missing attribute never equals a text);
// shown as it is, a null text as empty.
call_arg text_arg(const char* name, const char* value);
// The same, but a difference first dumps the given and then the expected
// bytes, and the record shows the text XML-escaped, however long it is.
call_arg escaped_text_arg(const char* name, const char* value);
// Compared as attribute_number (strtol with base 0, missing is 0); shown "%i".
call_arg number_arg(const char* name, long value);
// Compared as attribute_bool; shown "true" or "false".
call_arg flag_arg(const char* name, bool value);
// A value the double returns (read from the call it gets back): not
// compared, shown empty.
call_arg returned_arg(const char* name);
// The "data" child decoded by step_data, equal in length and bytes; a
// difference dumps the expected and then the actual bytes, a call without
// one differs without dumps. Shown as the child <data/>.
call_arg data_arg(const uint8_t* bytes, uint32_t length);

// Takes the next step for object and returns its first child element when
// that is operation with every argument equal (the engine hears of the
// passed check). Otherwise hands the check record, the actual call with args
// filled in, to the engine (test::check_failed), which writes it and ends the
// run: "check failed" when the tag matched but an argument differed, else
// "check missed".
uint16_t check_call(const char* object, const char* operation, std::initializer_list<call_arg> args = {});

// The same match without a record or an error: XML_NONE when the step is
// not the call. The step is consumed either way.
uint16_t find_call(const char* object, const char* operation, std::initializer_list<call_arg> args = {});
