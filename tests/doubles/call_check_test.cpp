// The one check every double's operation is written with: which expected
// calls match a list of arguments, the cause of a mismatch, and the check
// record built from the same list.
#include "doubles/call_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
