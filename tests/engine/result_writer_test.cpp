/*
 * Drives a result_writer through its calls and compares the file it leaves with text spelled out
 * byte for byte. The fixture opens the writer on a new folder for each test; a test then echoes
 * parsed steps, adds objects or writes debug and error entries, and calls finish before it reads
 * the file back. Steps and entries land in the steps section in call order, while objects come out
 * in the section after it. Teardown finishes again, which is harmless on a closed writer, and
 * where XMLLINT is defined also has the document parsed.
 */
#include "engine/result_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/support/text_doc.h"

namespace {

// Ends inside the open steps element; a test supplies what follows, the closing steps tag and the
// objects section's opening included.
constexpr char DOCUMENT_OPENING[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"test.xsl\"?>\n"
    "<test build=\"123018\">\n"
    "<steps>\n";
constexpr char DOCUMENT_CLOSING[] = "</objects>\n</test>\n";

// Ends the last item with a line feed too, because the writer puts one after each echoed step.
std::string lines(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& item : items) s += item + "\n";
  return s;
}

// A writer whose document goes into a fresh folder; every finished document
// must be well-formed XML.
class ResultWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "result_writer_test.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy of the
    // pattern.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir = name.data();
    path = dir + "/result.xml";
    ASSERT_TRUE(writer.open(path.c_str()));
  }
  void TearDown() override {
    // Must come before the check and the removal: until then the closing tags may be absent and
    // the document incomplete. It also closes the writer before the members are destroyed, where
    // docs, declared last, goes before writer.
    writer.finish();
#ifdef XMLLINT
    std::string command = std::string(XMLLINT) + " --noout '" + path + "'";
    EXPECT_EQ(system(command.c_str()), 0) << "the result document is not well-formed:\n" << result();
#endif
    std::filesystem::remove_all(dir);
  }

  // Echoes every step of script, a "test" element holding "steps".
  void echo_steps(const std::string& script) {
    // Stored before parsing, so that the document outlives this call. A failed ASSERT below leaves
    // this helper but not the test that called it.
    docs.push_back(std::make_unique<text_doc>(script));
    text_doc& t = *docs.back();
    ASSERT_EQ(t.parse(), xml_status::COMPLETE) << script;
    uint16_t steps = t.doc->child_element(t.doc->child_element(XML_NONE, "test"), "steps");
    // Asks for elements, so text between the steps is passed over.
    for (uint16_t s = t.doc->first_child(XML_ELEMENT, steps); s != XML_NONE;
         s = t.doc->next_sibling(XML_ELEMENT, steps, s)) {
      writer.echo(*t.doc, s);
    }
  }

  std::string result() const { return file_text(path); }
  // The steps section of the document without its surrounding tags.
  std::string steps_section() const { return steps_section_of(result()); }

  std::string dir;
  std::string path;
  result_writer writer;
  std::vector<std::unique_ptr<text_doc>> docs;  // the documents echoed, alive until the writer is done
};

TEST_F(ResultWriter, FrameHoldsTheStepsAndTheObjects) {
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(result(), std::string(DOCUMENT_OPENING) + "</steps>\n<objects>\n" +
                          "<obj name=\"test-engine\" color=\"ff0000\"/>\n" + DOCUMENT_CLOSING);
}

// The palette has 32 colours and starts again after the last: p31 gets f0f0f0 and p32 gets 9090b0,
// the colour of p0. The test engine's own entry stands on a line of its own and takes no palette
// colour.
TEST_F(ResultWriter, ObjectsAreAnnouncedWithPaletteColoursInOrder) {
  for (int i = 0; i < 33; ++i) writer.add_object(("p" + std::to_string(i)).c_str());
  ASSERT_TRUE(writer.finish());
  std::string r = result();
  EXPECT_NE(r.find("<obj name=\"test-engine\" color=\"ff0000\"/>\n<obj name=\"p0\" color=\"9090b0\"/>"
                   "<obj name=\"p1\" color=\"9090f0\"/><obj name=\"p2\" color=\"90b090\"/>"),
            std::string::npos);
  EXPECT_NE(r.find("<obj name=\"p31\" color=\"f0f0f0\"/><obj name=\"p32\" color=\"9090b0\"/></objects>"),
            std::string::npos);
}

// Starting at 1000 keeps each number at four digits, so all names are 32 characters long. The last
// entry has index 599, and 599 % 32 = 23 gives its colour, d0f0d0.
TEST_F(ResultWriter, ObjectListGrowsAndKeepsEveryEntry) {
  // 600 entries of about 60 bytes are far beyond the first 10000 bytes.
  for (int i = 0; i < 600; ++i) writer.add_object((std::string(28, 'n') + std::to_string(1000 + i)).c_str());
  ASSERT_TRUE(writer.finish());
  std::string r = result();
  size_t count = 0;
  for (size_t at = r.find("<obj name=\"nnnn"); at != std::string::npos; at = r.find("<obj name=\"nnnn", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 600u);
  EXPECT_NE(r.find("<obj name=\"" + std::string(28, 'n') + "1599\" color=\"d0f0d0\"/></objects>"), std::string::npos);
}

TEST_F(ResultWriter, StepWhoseEchoExceedsTheEchoBufferIsEchoedWhole) {
  // Each apostrophe is echoed as "&apos;": 60000 of them need 360000 bytes.
  echo_steps("<test><steps><exe obj=\"probe\" v=\"" + std::string(60000, '\'') + "\"/></steps></test>");
  ASSERT_TRUE(writer.finish());
  std::string expected = "<exe obj=\"probe\" v=\"";
  for (int i = 0; i < 60000; ++i) expected += "&apos;";
  EXPECT_EQ(steps_section(), expected + "\"/>\n");
}

// In names the byte e9 becomes _xe9_, since a backslash may not stand in an XML name. CDATA
// survives where the text holds markup characters, as in step 2. Step 3 joins its two sections to
// a]]>b, which no single section can hold, so it comes out as escaped text; step 4 needs no
// section at all.
TEST_F(ResultWriter, ScriptTextsAndNamesAreEchoedAsXmlThatReadsTheSame) {
  // A Latin-1 script: its names cannot be written as they are, its values
  // and texts keep the bytes as \xNN.
  echo_steps("<test><steps><exe obj=\"probe\" id=\"1\"><caf\xe9 n\xe9=\"\xe9\">\xe9</caf\xe9></exe></steps></test>");
  echo_steps(
      "<test><steps><exe obj=\"probe\" id=\"2\"><![CDATA[<no tag> & \"q\"]]></exe>"
      "<exe obj=\"probe\" id=\"3\"><![CDATA[a]]]]><![CDATA[>b]]></exe>"
      "<exe obj=\"probe\" id=\"4\"><![CDATA[plain]]></exe></steps></test>");
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(steps_section(), lines({
                                 "<exe obj=\"probe\" id=\"1\"><caf_xe9_ n_xe9_=\"\\xe9\">\\xe9</caf_xe9_></exe>",
                                 "<exe obj=\"probe\" id=\"2\"><![CDATA[<no tag> & \"q\"]]></exe>",
                                 "<exe obj=\"probe\" id=\"3\">a]]&gt;b</exe>",
                                 "<exe obj=\"probe\" id=\"4\">plain</exe>",
                             }));
}

// What a debug entry makes of a text, written between "<dbg><![CDATA[" and
// "\n]]></dbg>\n".
struct clean_case {
  const char* name;
  // A std::string with its length, since a text may hold a zero byte that would end a C string.
  std::string text;
  std::string written;
};

// An end mark inside the text is split over two sections: a]]>b keeps ]] in the first, and > opens
// the next. Bytes that are not valid UTF-8, or that encode a character XML forbids, are written
// one by one as \xNN. The literal for the controls is broken after \x01 because the b would
// otherwise be read as a further hex digit.
TEST_F(ResultWriter, DebugTextsStayWellFormed) {
  const clean_case cases[] = {
      {"plain", "abc", "abc"},
      {"end of CDATA split", "a]]>b", "a]]]]><![CDATA[>b"},
      {"two ends", "]]>]]>", "]]]]><![CDATA[>]]]]><![CDATA[>"},
      {"brackets without end", "]] ] ]>", "]] ] ]>"},
      {"tab, line feed, carriage return kept", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"controls escaped",
       std::string("a\x01"
                   "b\x1f",
                   4) +
           std::string(1, '\0'),
       "a\\x01b\\x1f\\x00"},
      {"two-byte UTF-8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"four-byte UTF-8 kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"lone lead byte", "a\xc3", "a\\xc3"},
      {"stray continuation", "\x80z", "\\x80z"},
      {"overlong form", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"U+FFFE", "\xef\xbf\xbe", "\\xef\\xbf\\xbe"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const clean_case& c : cases) writer.debug_entry(c.text.data(), static_cast<uint32_t>(c.text.size()));
  ASSERT_TRUE(writer.finish());
  std::string expected;
  for (const clean_case& c : cases) expected += "<dbg><![CDATA[" + c.written + "\n]]></dbg>\n";
  EXPECT_EQ(steps_section(), expected);
}

TEST_F(ResultWriter, DebugTextsStayWellFormedWhereverTheOddBytesStand) {
  std::string expected;
  // Moves the same odd bytes through offsets 0 to 23 of a text that stays 30 bytes long, so a scan
  // whose result depends on position or on the bytes left would show.
  for (size_t k = 0; k < 24; ++k) {
    std::string text = std::string(k, 'a') + "\x01]]>\xc3\xa9\xff" + std::string(23 - k, 'b');
    writer.debug_entry(text.data(), static_cast<uint32_t>(text.size()));
    expected += "<dbg><![CDATA[" + std::string(k, 'a') + "\\x01]]]]><![CDATA[>\xc3\xa9\\xff" +
                std::string(23 - k, 'b') + "\n]]></dbg>\n";
  }
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(steps_section(), expected);
}

// The file name is escaped like the cause, and the script need not exist: just its name is passed.
// The entry is the last thing before the steps section closes.
TEST_F(ResultWriter, ErrorEntryHoldsLongCausesWholeAndEscaped) {
  std::string cause = std::string(3000, 'c') + "\"<&>\x01";
  std::string script = dir + "/x\x02.xml";
  writer.error_entry(cause.c_str(), script.c_str());
  ASSERT_TRUE(writer.finish());
  EXPECT_NE(result().find("<chk obj=\"test-engine\"><error cause=\"" + std::string(3000, 'c') +
                          "&quot;&lt;&amp;&gt;\\x01\" file=\"" + dir + "/x\\x02.xml\"/></chk>\n</steps>\n"),
            std::string::npos);
}

// Late calls are dropped without touching the file, and a repeated finish still reports success.
TEST_F(ResultWriter, NothingIsWrittenAfterFinish) {
  ASSERT_TRUE(writer.finish());
  std::string closed = result();
  writer.debug_entry("late", 4);
  writer.add_object("late");
  EXPECT_TRUE(writer.finish());
  EXPECT_EQ(result(), closed);
  EXPECT_FALSE(writer.is_writing());
}

// Megabytes of document: its pages go to the kernel's write-back as the run
// goes, and the file still holds every byte in order.
TEST_F(ResultWriter, LargeDocumentsReachTheirFileWhole) {
  std::string expected = DOCUMENT_OPENING;
  std::string text(7000, 'x');
  for (int i = 0; i < 1000; ++i) {
    std::string id = std::to_string(i);
    // Overwrites the front of the text, leaving its length at 7000. The numbers never get shorter,
    // so no digit of an earlier one remains, and a lost, repeated or misplaced entry shows.
    text.replace(0, id.size(), id);
    ASSERT_TRUE(writer.debug_entry(text.data(), static_cast<uint32_t>(text.size())));
    expected += "<dbg><![CDATA[" + text + "\n]]></dbg>\n";
  }
  ASSERT_TRUE(writer.finish());
  expected += "</steps>\n<objects>\n<obj name=\"test-engine\" color=\"ff0000\"/>\n" + std::string(DOCUMENT_CLOSING);
  // Guards the test's own premise: 1000 entries of 7025 bytes are about 7.0 million, above the
  // 6291456 asked for.
  ASSERT_GT(expected.size(), 6u << 20);
  // Compared as a bool so that a failure does not print both megabyte strings.
  EXPECT_TRUE(result() == expected);
}

}  // namespace
