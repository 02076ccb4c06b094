// The request socket double against scripted steps: what PutS and Finish
// accept, the records and dumps they write when they do not, and a record
// far longer than the usual 2048-byte buffer.
#include "doubles/fcgi_doubles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_engine.h"

namespace {

std::string script(const std::string& steps) { return "<test><steps>" + steps + "</steps></test>"; }

// The bytes of the debug_hexdump entries among entries, without addresses.
std::vector<std::string> dumped_bytes(const std::vector<std::string>& entries) {
  std::vector<std::string> bytes;
  for (const std::string& entry : entries) {
    // A dump entry is an address in lower-case hex digits, then ": " and the bytes. An entry
    // counts as a dump only if its first character that is not a hex digit is that colon:
    // "7ffc10a0: 61 63" gives "61 63", while a record starts with "<" and is passed over. The
    // address is cut off because it can change from run to run.
    size_t colon = entry.find(": ");
    if (colon != std::string::npos && colon > 0 &&
        entry.find_first_not_of("0123456789abcdef") == colon)
      bytes.push_back(entry.substr(colon + 2));
  }
  return bytes;
}

// The check outcome of one call: "" when it matched, else the cause.
template <class F>
std::string cause_of(F call) {
  // Only engine_error is turned into a cause; any other exception leaves this function and fails
  // the test.
  try {
    call();
  } catch (const engine_error& e) {
    return e.cause;
  }
  return "";
}

}  // namespace

TEST(FcgiSocketPutS, ComparesTheDecodedTextAndReportsWhatWasGiven) {
  struct row {
    const char* what;
    std::string steps;
    const char* text;
    const char* cause;
    std::vector<std::string> dumps;  // given text first, then the expected one
    const char* record;
  };
  // A text that differs is dumped ahead of the record. An empty expected text or a missing str
  // adds no dump of its own, so "a" against "" leaves just "61". When the step is no PutS check
  // for "req", nothing is compared and only the record is written.
  const row rows[] = {
      {"equal after decoding", R"(<chk obj="req"><PutS str="a&#xD;&#xA;"/></chk>)", "a\r\n", "", {}, nullptr},
      {"different text", R"(<chk obj="req"><PutS str="ab"/></chk>)", "ac", "check failed", {"61 63", "61 62"},
       R"(<chk obj="req"><PutS str="ac"/></chk>)"},
      {"expected text empty", R"(<chk obj="req"><PutS str=""/></chk>)", "a", "check failed", {"61"},
       R"(<chk obj="req"><PutS str="a"/></chk>)"},
      {"no str", R"(<chk obj="req"><PutS/></chk>)", "a", "check failed", {"61"},
       R"(<chk obj="req"><PutS str="a"/></chk>)"},
      {"another call", R"(<chk obj="req"><Finish/></chk>)", "a", "check missed", {},
       R"(<chk obj="req"><PutS str="a"/></chk>)"},
      {"another object", R"(<chk obj="req2"><PutS str="a"/></chk>)", "a", "check missed", {},
       R"(<chk obj="req"><PutS str="a"/></chk>)"},
      {"an exe step", R"(<exe obj="req"><PutS str="a"/></exe>)", "a", "check missed", {},
       R"(<chk obj="req"><PutS str="a"/></chk>)"},
      {"end of script", "", "a", "check missed", {}, R"(<chk obj="req"><PutS str="a"/></chk>)"},
      {"record escapes", R"(<chk obj="req"><Finish/></chk>)", "\"<&'>\r\n", "check missed", {},
       R"(<chk obj="req"><PutS str="&quot;&lt;&amp;&apos;&gt;&#xD;&#xA;"/></chk>)"},
  };
  for (const row& r : rows) {
    fake_engine engine(script(r.steps).c_str());
    FcgiSocket socket("req");
    EXPECT_EQ(cause_of([&] { socket.PutS(r.text); }), r.cause) << r.what;
    EXPECT_EQ(dumped_bytes(engine.debug), r.dumps) << r.what;
    // A null record stands for a matching call, which must leave no debug entry at all.
    if (r.record) {
      ASSERT_FALSE(engine.debug.empty()) << r.what;
      EXPECT_EQ(engine.debug.back(), r.record) << r.what;
    } else {
      EXPECT_TRUE(engine.debug.empty()) << r.what;
    }
  }
}

TEST(FcgiSocketPutS, ARecordLongerThanTheUsualBufferIsWrittenWhole) {
  fake_engine engine(script(R"(<chk obj="req"><Finish/></chk>)").c_str());
  FcgiSocket socket("req");
  // Each '<' grows to the four characters "&lt;", so 3000 of them make 12000 in the record, and
  // the line end adds ten more as "&#xD;&#xA;".
  std::string text = std::string(3000, '<') + "\r\n";
  EXPECT_EQ(cause_of([&] { socket.PutS(text.c_str()); }), "check missed");
  std::string escaped;
  for (int i = 0; i < 3000; i++) escaped += "&lt;";
  ASSERT_EQ(engine.debug.size(), 1u);
  EXPECT_EQ(engine.debug[0], "<chk obj=\"req\"><PutS str=\"" + escaped + "&#xD;&#xA;\"/></chk>");
}

TEST(FcgiSocketFinish, MatchesOnlyAFinishForItsOwnName) {
  struct row {
    std::string steps;
    const char* cause;
  };
  // Finish has no arguments to compare: an attribute it does not know leaves the match alone, and
  // every row that does not match is "check missed", not "check failed".
  const row rows[] = {
      {R"(<chk obj="req"><Finish/></chk>)", ""},
      {R"(<chk obj="req"><Finish extra="ignored"/></chk>)", ""},
      {R"(<chk obj="req"><PutS str="x"/></chk>)", "check missed"},
      {R"(<chk obj="other"><Finish/></chk>)", "check missed"},
      {"", "check missed"},
  };
  for (const row& r : rows) {
    fake_engine engine(script(r.steps).c_str());
    FcgiSocket socket("req");
    EXPECT_EQ(cause_of([&] { socket.Finish(); }), r.cause) << r.steps;
    std::vector<std::string> record;
    if (*r.cause) record.push_back("<chk obj=\"req\"><Finish/></chk>");
    // Comparing the whole list also shows that a miss writes one record and no dump, and that a
    // match writes nothing.
    EXPECT_EQ(engine.debug, record) << r.steps;
  }
}
