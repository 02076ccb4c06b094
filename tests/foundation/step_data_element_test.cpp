// The data element forms as each writer asks for them: the text forms differ
// only in the apostrophe, the hex form not at all.
#include "foundation/step_data_element.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StepDataElement, ReferencesAsEachWriterAsks) {
  struct row {
    const char* what;
    std::string bytes;
    const char* all;              // the runner's echo
    const char* keep_apostrophe;  // wsclient's recorder
  };
  const row rows[] = {
      {"the specials as an attribute", "a'b\"c&d<e>f'", R"(<data data="a&apos;b&quot;c&amp;d&lt;e&gt;f&apos;"/>)",
       R"(<data data="a'b&quot;c&amp;d&lt;e&gt;f'"/>)"},
      {"apostrophes alone", "''", R"(<data data="&apos;&apos;"/>)", R"(<data data="''"/>)"},
      {"the specials in text lines", "'<\r\n&'", R"(<data type="text">&apos;&lt;<crlf/>&amp;&apos;</data>)",
       R"(<data type="text">'&lt;<crlf/>&amp;'</data>)"},
      {"blanks alone", "   ", R"(<data data="   "/>)", R"(<data data="   "/>)"},
      {"nothing", "", R"(<data data=""/>)", R"(<data data=""/>)"},
      {"an apostrophe among bytes that go hex", "'\n", R"(<data type="hex">270a</data>)",
       R"(<data type="hex">270a</data>)"},
  };
  for (const row& r : rows) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(r.bytes.data());
    const auto length = static_cast<uint32_t>(r.bytes.size());
    EXPECT_EQ(step_data_element(bytes, length), r.all) << r.what;
    EXPECT_EQ(step_data_element(bytes, length, data_references::all), r.all) << r.what;
    EXPECT_EQ(step_data_element(bytes, length, data_references::keep_apostrophe), r.keep_apostrophe) << r.what;
  }
}

}  // namespace
