// The one check every double's operation is written with: which expected
// calls match a list of arguments, the cause of a mismatch, and the check
// record built from the same list.
#include "doubles/call_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/debug.h"
#include "engine/step_data.h"
#include "tests/support/fake_engine.h"

namespace {

std::string script(const std::string& steps) { return "<test><steps>" + steps + "</steps></test>"; }

const uint8_t HI[] = {'h', 'i'};

// An operation with an argument of every kind, in record order.
uint16_t check_op(bool selecting_flag) {
  // A plain flag that differs ends in "check failed". After selecting() the flag helps to choose
  // the call, so a difference counts as another call and ends in "check missed".
  call_arg flag = flag_arg("f", true);
  return check_call("o", "Op",
                    {text_arg("a", "x"), number_arg("n", 5), selecting_flag ? flag.selecting() : flag,
                     returned_arg("ret"), data_arg(HI, 2)});
}

// The record holds the given arguments, not the scripted ones: a step with n="6" is still recorded
// as n="5". ret stays empty because its value comes from the script, and data is an empty element
// because differing bytes are shown by the hex dumps.
const char* const RECORD = R"(<chk obj="o"><Op a="x" n="5" f="true" ret=""><data/></Op></chk>)";

}  // namespace

TEST(CheckCall, ComparesEveryArgumentAndRecordsThemInOrder) {
  struct row {
    const char* what;
    std::string step;
    bool selecting_flag;
    const char* cause;  // "" when the call matches
    size_t dumps;       // hex dump entries before the record
  };
  const row rows[] = {
      {"all equal", R"(<chk obj="o"><Op a="x" n="0x5" f="yes" ret="r"><data data="hi"/></Op></chk>)", false, "", 0},
      {"text differs", R"(<chk obj="o"><Op a="y" n="5" f="true"><data data="hi"/></Op></chk>)", false,
       "check failed", 0},
      {"number differs", R"(<chk obj="o"><Op a="x" n="6" f="true"><data data="hi"/></Op></chk>)", false,
       "check failed", 0},
      {"flag differs", R"(<chk obj="o"><Op a="x" n="5" f="false"><data data="hi"/></Op></chk>)", false,
       "check failed", 0},
      {"a selecting flag differs", R"(<chk obj="o"><Op a="x" n="5"><data data="hi"/></Op></chk>)", true,
       "check missed", 0},
      {"data differ", R"(<chk obj="o"><Op a="x" n="5" f="true"><data data="ho"/></Op></chk>)", false,
       "check failed", 2},
      {"no data child", R"(<chk obj="o"><Op a="x" n="5" f="true"/></chk>)", false, "check failed", 0},
      {"another operation", R"(<chk obj="o"><Other a="x" n="5" f="true"><data data="hi"/></Other></chk>)", false,
       "check missed", 0},
      {"another object", R"(<chk obj="p"><Op a="x" n="5" f="true"><data data="hi"/></Op></chk>)", false,
       "check missed", 0},
      {"no step", "", false, "check missed", 0},
  };
  for (const row& r : rows) {
    fake_engine engine(script(r.step).c_str());
    std::string cause;
    // Stays XML_NONE when check_op throws, so a matching row passes only if the check returned a
    // step.
    uint16_t call = XML_NONE;
    try {
      call = check_op(r.selecting_flag);
    } catch (const engine_error& e) {
      cause = e.cause;
    }
    EXPECT_EQ(cause, r.cause) << r.what;
    if (*r.cause == 0) {
      ASSERT_NE(call, XML_NONE) << r.what;
      EXPECT_STREQ(engine.script_doc()->attribute(call, "ret"), "r") << r.what;
      EXPECT_TRUE(engine.debug.empty()) << r.what;
    } else {
      // Differing data are dumped twice, given and expected, ahead of the record, so that row has
      // 2 + 1 entries. A step without a data child gives no dump at all, just the record, which is
      // why the record is looked for at the back.
      ASSERT_EQ(engine.debug.size(), r.dumps + 1) << r.what;
      EXPECT_EQ(engine.debug.back(), RECORD) << r.what;
    }
  }
}

TEST(FindCall, AMismatchIsConsumedWithoutARecord) {
  fake_engine engine(script(R"(<chk obj="o"><Op n="1"/></chk><chk obj="o"><Op n="2"/></chk>)").c_str());
  // The first call moves onto the step with n="1", finds that it is not 2 and returns XML_NONE
  // without throwing. That uses the step up, so the same call again reaches n="2" and matches. If
  // a miss left its step in place, both calls would return XML_NONE.
  EXPECT_EQ(find_call("o", "Op", {number_arg("n", 2)}), XML_NONE);
  EXPECT_NE(find_call("o", "Op", {number_arg("n", 2)}), XML_NONE);
  EXPECT_TRUE(engine.debug.empty());
}

namespace {

// A stand-in for the engine under -update: offered every call that differs
// from its step only in its arguments or data, it keeps the step it was
// given and takes it (or, with takes false, refuses it).
class updating_engine : public fake_engine {
 public:
  updating_engine(const char* script, bool takes) : fake_engine(script), takes_(takes) { update_steps(true); }
  bool step_updated(const char*, const char*, const char* record, uint32_t length, const char* step,
                    uint32_t step_length) override {
    records.emplace_back(record, length);
    steps.emplace_back(step, step_length);
    return takes_;
  }
  std::vector<std::string> records;
  std::vector<std::string> steps;

 private:
  bool takes_;
};

const uint8_t LINES[] = {'a', '\r', '\n', 'b'};
const uint8_t LONG_DATA[STEP_DATA_MAX + 1] = {};

}  // namespace

TEST(CheckCall, UnderUpdateADifferenceInArgumentsOrDataOffersTheStepAsItShouldRead) {
  struct row {
    const char* what;
    std::string step;
    uint16_t (*call)();
    bool takes;
    const char* offered;  // the step offered; null: none
    const char* cause;    // the test error; "" when the call goes on
    const char* note;     // in the notes of the diagnostic; "" for none
  };
  auto texts = [] { return check_call("o", "Op", {text_arg("a", "<x\"&\n"), escaped_text_arg("s", "'")}); };
  auto numbers = [] { return check_call("o", "Op", {number_arg("n", 5), flag_arg("f", false), returned_arg("ret")}); };
  auto lines = [] { return check_call("o", "Op", {data_arg(LINES, sizeof LINES)}); };
  auto long_data = [] { return check_call("o", "Op", {data_arg(LONG_DATA, sizeof LONG_DATA)}); };
  auto control = [] { return check_call("o", "Op", {text_arg("a", "x\ty")}); };
  const row rows[] = {
      {"texts are escaped as the echo writes them", R"(<chk obj="o"><Op a="y" s="'"/></chk>)", texts, true,
       R"(<chk obj="o"><Op a="&lt;x&quot;&amp;&#xA;" s="&apos;"/></chk>)", "", ""},
      {"a returned value is kept as the script gave it", R"(<chk obj="o"><Op n="6" ret="r"/></chk>)", numbers, true,
       R"(<chk obj="o"><Op n="5" f="false" ret="r"/></chk>)", "", ""},
      {"a returned value the script lacks stays out", R"(<chk obj="o"><Op n="6"/></chk>)", numbers, true,
       R"(<chk obj="o"><Op n="5" f="false"/></chk>)", "", ""},
      {"data in full", R"(<chk obj="o"><Op><data data="x"/></Op></chk>)", lines, true,
       R"(<chk obj="o"><Op><data type="text">a<crlf/>b</data></Op></chk>)", "", ""},
      {"a step the engine does not take fails", R"(<chk obj="o"><Op n="6"/></chk>)", numbers, false,
       R"(<chk obj="o"><Op n="5" f="false"/></chk>)", "check failed", ""},
      {"another operation is no update", R"(<chk obj="o"><Other n="5"/></chk>)", numbers, true, nullptr,
       "check missed", ""},
      {"data longer than a step delivers", R"(<chk obj="o"><Op><data data="x"/></Op></chk>)", long_data, true,
       nullptr, "check failed", "not updated: its data are 8193 bytes, more than a step's data deliver (8192)"},
      {"a control byte no attribute carries", R"(<chk obj="o"><Op a="x"/></chk>)", control, true, nullptr,
       "check failed", "not updated: its a holds a control byte a script cannot carry"},
  };
  for (const row& r : rows) {
    take_diagnostic_notes();
    updating_engine engine(script(r.step).c_str(), r.takes);
    std::string cause;
    uint16_t call = XML_NONE;
    try {
      call = r.call();
    } catch (const engine_error& e) {
      cause = e.cause;
    }
    EXPECT_EQ(cause, r.cause) << r.what;
    if (r.offered) {
      ASSERT_EQ(engine.steps.size(), 1u) << r.what;
      EXPECT_EQ(engine.steps[0], r.offered) << r.what;
      // The record is the one a failed check writes, data shown as <data/>.
      EXPECT_EQ(engine.records[0].find("<chk obj=\"o\"><Op"), 0u) << r.what;
    } else {
      EXPECT_TRUE(engine.steps.empty()) << r.what;
    }
    // A taken step goes on as if it had matched: the double reads the
    // script's call, returned values and all.
    if (!*r.cause) {
      const xml_io& doc = *engine.script_doc();
      uint16_t chk = doc.first_child(XML_ELEMENT, doc.child_element(doc.child_element(XML_NONE, "test"), "steps"));
      EXPECT_EQ(call, doc.first_child(XML_ELEMENT, chk)) << r.what;
    }
    std::string notes = take_diagnostic_notes();
    if (*r.note) {
      EXPECT_NE(notes.find(r.note), std::string::npos) << r.what << ": " << notes;
    }
  }
}
