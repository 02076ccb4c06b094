#include "reports/terminal_text.h"

#include <gtest/gtest.h>

#include <string>


namespace {

TEST(TerminalText, TerminalTextShowsControlBytesEscaped) {
  struct row {
    std::string text;
    const char* line_feed;
    const char* shown;
  };
  const row rows[] = {
      {"plain a.xml, TAB\tkept", nullptr, "plain a.xml, TAB\tkept"},
      {"\x1b[2J\x07\r\x7f", nullptr, "\\x1b[2J\\x07\\x0d\\x7f"},
      {std::string("nul\0byte", 8), nullptr, "nul\\x00byte"},
      {"two\nlines", nullptr, "two\\x0alines"},
      {"two\nlines", "\n    ", "two\n    lines"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", nullptr, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // C1 controls (U+009B starts a sequence as ESC [ does), and bytes
      // that are no well-formed UTF-8 character, one \xNN per byte.
      {"\xc2\x9b" "2J \xc2\x85", nullptr, "\\xc2\\x9b2J \\xc2\\x85"},
      {"\x9b\xff\xc3 \xed\xa0\x80 \xef\xbf\xbe", nullptr, "\\x9b\\xff\\xc3 \\xed\\xa0\\x80 \\xef\\xbf\\xbe"},
      {"\xc2\xa0 kept", nullptr, "\xc2\xa0 kept"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(terminal_text(r.text.data(), r.text.size(), r.line_feed), r.shown) << r.text;
  }
  EXPECT_EQ(terminal_text(nullptr), "");
}

}  // namespace
