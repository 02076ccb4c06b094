// What -update keeps and how it rewrites a script: where a step's element
// ends in the script's text, the text with steps replaced, and the verdict
// on a step seen again.
#include "engine/script_update.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// An end is the offset just past the element's last '>', so "<chk/> <b/>" gives 6 and the text
// after it does not count. In the row with a chk inside a chk, the inner end tag stops at 16 and
// the expected 22 shows that nesting of the same name has to be counted.
TEST(ElementEnd, EndsAfterTheElementWhateverItHolds) {
  struct row {
    const char* what;
    std::string text;  // the element starts at the first '<'
    size_t end;        // 0: no whole element
  };
  const row rows[] = {
      {"an empty element", "<chk/> <b/>", 6},
      {"nested elements", "<chk obj=\"s\"><Op><data/></Op></chk>\n", 35},
      {"a '>' and a '/>' in quoted values", "<chk a='>' b=\"/>\"><x/></chk>", 28},
      {"an end tag in a comment", "<chk><!-- </chk> --></chk>", 26},
      {"markup in a CDATA section", "<chk><![CDATA[</chk><x>]]></chk>", 32},
      {"a processing instruction", "<chk><?pi </chk>?></chk>", 24},
      {"an element of the same name inside", "<chk><chk></chk></chk>", 22},
      {"the end tag missing", "<chk><x/>", 0},
      {"a start tag cut off", "<chk obj=\"s", 0},
      {"not at a '<'", "chk/>", 0},
  };
  for (const row& r : rows) EXPECT_EQ(element_end(r.text, 0), r.end) << r.what;
}

namespace {

// The offset comes from a text search, so element must be a prefix long enough to pick out one
// step, and it must occur in text.
updated_step step_at(const std::string& text, const char* element, const char* actual) {
  updated_step step;
  step.script = "s.xml";
  step.offset = uint32_t(text.find(element));
  step.line = 1;
  step.actual = actual;
  return step;
}

}  // namespace

TEST(UpdatedText, ReplacesExactlyTheStepsAndCopiesEveryOtherByte) {
  const std::string original =
      "<test>\n  <steps><!-- a -->\n    <chk obj=\"a\"><Op n=\"1\"\n      m=\"2\"/></chk>  <!-- b -->\n"
      "    <exe obj=\"a\"/>\n    <chk obj=\"a\"><Op><data data=\"x\"/></Op></chk>\n  </steps>\n</test>\n";
  // The new element is shorter than the old one, which also spans a line break. Both offsets refer
  // to the original text, so the second step must still be found after the first has shrunk.
  updated_step first = step_at(original, "<chk obj=\"a\"><Op n", "<chk obj=\"a\"><Op n=\"3\"/></chk>");
  updated_step second =
      step_at(original, "<chk obj=\"a\"><Op><data", "<chk obj=\"a\"><Op><data data=\"y\"/></Op></chk>");
  std::string refusal;
  // In any order given.
  EXPECT_EQ(updated_text(original, {&second, &first}, &refusal),
            "<test>\n  <steps><!-- a -->\n    <chk obj=\"a\"><Op n=\"3\"/></chk>  <!-- b -->\n"
            "    <exe obj=\"a\"/>\n    <chk obj=\"a\"><Op><data data=\"y\"/></Op></chk>\n  </steps>\n</test>\n");
  EXPECT_EQ(refusal, "");
}

// "<chkx" shows that the whole name is compared, and "<steps" that a chk further inside does not
// count. An empty result together with a reason in refusal means nothing was rewritten.
TEST(UpdatedText, RefusesAnOffsetThatHoldsNoChkStep) {
  const std::string original = "<test><steps><exe obj=\"a\"/><chkx/><chk obj=\"a\"><Op/></chk></steps></test>";
  for (const char* element : {"<exe", "<chkx", "<steps"}) {
    updated_step step = step_at(original, element, "<chk/>");
    std::string refusal;
    EXPECT_EQ(updated_text(original, {&step}, &refusal), "") << element;
    EXPECT_NE(refusal, "") << element;
  }
}

TEST(ScriptUpdate, AStepSeenAgainIsTheSameUpdateOnlyWithTheSameCall) {
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  script_update update(out, {});
  updated_step step;
  step.script = "inc/part.xml";
  step.offset = 40;
  step.actual = "<chk obj=\"s\"><Op n=\"1\"/></chk>";
  EXPECT_EQ(update.take(step, ""), script_update::verdict::TAKEN);
  EXPECT_EQ(update.take(step, ""), script_update::verdict::AGAIN);
  updated_step other = step;
  other.actual = "<chk obj=\"s\"><Op n=\"2\"/></chk>";
  EXPECT_EQ(update.take(other, ""), script_update::verdict::CONFLICT);
  // Same offset and same call as the step that just conflicted, but in another script: script and
  // offset together identify a step.
  updated_step elsewhere = other;
  elsewhere.script = "top.xml";
  EXPECT_EQ(update.take(elsewhere, ""), script_update::verdict::TAKEN);
  // The repeated and the conflicting step add nothing to the count.
  EXPECT_EQ(update.count(), 2u);
  EXPECT_TRUE(update.touches("inc/part.xml"));
  EXPECT_FALSE(update.touches("inc/other.xml"));
  fclose(out);
}
