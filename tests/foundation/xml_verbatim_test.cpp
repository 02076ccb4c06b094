// Verbatim elements: the parser flags an element whose text as read is
// already its encoding but for the blanks before its texts, and encode
// copies that text from the document's source copy, leaving those out. The judge is always the encoder itself: the same text parsed
// without a source copy takes the encoder's own path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/xml_io.h"
#include "tests/support/text_doc.h"
#include "tests/support/trace_stub.h"

namespace {

// A document over a buffer of its own, keeping the text as read when asked.
struct doc_with_buffer {
  std::vector<char> buffer;
  std::vector<char> source;
  xml_io doc;
  doc_with_buffer(size_t capacity, bool keep_source)
      : buffer(capacity + 1, '\0'), source(capacity + 1, '\0'), doc(buffer.data()) {
    if (keep_source) doc.keep_source(source.data());
  }
  xml_status parse_on(const std::string& text) { return ::parse_on(doc, text); }
};

std::string encoded(const xml_io& doc, uint16_t node) {
  std::vector<char> out(1 << 16);
  char* end = out.data();
  EXPECT_TRUE(doc.encode(node, &end, out.data() + out.size()));
  return std::string(out.data(), end);
}

// Every element encodes to the same bytes in both documents.
void expect_same_encodings(const xml_io& expected, const xml_io& actual) {
  ASSERT_EQ(expected.node_count(), actual.node_count());
  for (uint16_t i = 0; i < expected.node_count(); ++i) {
    if (expected.node_kind(i) == XML_ELEMENT) {
      EXPECT_EQ(encoded(actual, i), encoded(expected, i)) << "element " << i;
    }
  }
}

TEST(XmlVerbatim, AnElementIsVerbatimExactlyWhenItsTextIsItsEncoding) {
  struct row {
    const char* text;
    bool verbatim;
    const char* echo = nullptr;  // the encoding of a verbatim row, when not its text
  };
  const row rows[] = {
      {"<exe obj=\"sock1\"><Recv len=\"2\"/></exe>", true},
      {"<a/>", true},
      {"<a></a>", true},
      {"<a b=\"1\" c=\"x y\">t<b/>u</a>", true},
      {"<a b=\"tab\there\"/>", true},
      {"<a>line\nbreak</a>", true},
      {"<a>x &amp; y</a>", false},  // the encoder looks at every '&' of character data
      {"<a:b x.y=\"1\" _z-=\"2\"/>", true},
      {"<a v=\"0123456789012345678901234567890123456789012345678901234567890123456789\"/>", true},
      {"<a  b=\"1\"/>", false},
      {"<a b=\"1\" />", false},
      {"<a b=\"1\"c=\"2\"/>", false},
      {"<a b=\"1\" c=\"2\" b=\"3\"/>", false},  // a repeated name is not written
      {"<a b= \"1\"/>", false},
      {"<a b='1'/>", false},
      {"<a b=\"1&amp;2\"/>", false},
      {"<a b=\"1>2\"/>", false},
      {"<a b=\"it's\"/>", false},
      {"<a b=\"x\ny\"/>", false},
      {"<a v=\"0123456789012345678901234567890123456789012345678901234567890123456789>\"/>", false},
      {"<a v=\"0123456789012345678901234567890123456789012345678901234567890123456789&lt;\"/>", false},
      {"<a\tb=\"1\"/>", false},
      {"<a\n/>", false},
      {"<a >x</a>", false},
      // Blanks before a text are never written: as people indent a step.
      {"<a> </a>", true, "<a></a>"},
      {"<a>\n<b/></a>", true, "<a><b/></a>"},
      {"<exe obj=\"s\">\n  <Send len=\"2\">\n    <data hex=\"0a\"/>\n  </Send>\n</exe>", true,
       "<exe obj=\"s\"><Send len=\"2\"><data hex=\"0a\"/></Send></exe>"},
      {"<a>\r\n\t<b/>  x y \n</a>", true, "<a><b/>x y \n</a>"},
      // Indentations longer than a word, spaces after a tab or a line feed.
      {"<a>\n                   \t          \n  <b/>\n                <c/></a>", true, "<a><b/><c/></a>"},
      // A '>' in a text is no tag's end: the blanks after it are the text's.
      {"<a>x> y</a>", true},
      {"<a><b/> > \n<c/></a>", true, "<a><b/>> \n<c/></a>"},
      {"<a>\n<b c='1'/></a>", false},
      {"<a>x]y</a>", false},
      {"<a><!--c--></a>", false},
      {"<a><![CDATA[x]]></a>", false},
      {"<a><?pi x?></a>", false},
      {"<a></a >", false},
      {"<1a/>", false},
      {"<\xc3\xa9/>", false},
      {"<a>\xc3\xa9</a>", false},
      {"<a b=\"\xc3\xa9\"/>", false},
      {"<a>\x01</a>", false},
      {"<a b=\"\x7f\">\x7f</a>", true},  // DEL is a character of XML
      {"<a><b c='1'/><d/></a>", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    std::string text = r.text;
    doc_with_buffer kept(text.size(), true);
    doc_with_buffer plain(text.size(), false);
    ASSERT_EQ(kept.parse_on(text), xml_status::COMPLETE);
    ASSERT_EQ(plain.parse_on(text), xml_status::COMPLETE);
    EXPECT_EQ(kept.doc.is_verbatim(0), r.verbatim);
    expect_same_encodings(plain.doc, kept.doc);
    if (r.verbatim) {
      EXPECT_EQ(encoded(kept.doc, 0), r.echo ? r.echo : text);
    }
  }
}

// Values and texts are looked over eight bytes at a time past their first
// bytes: a byte that keeps them from being verbatim counts wherever it stands.
TEST(XmlVerbatim, EveryByteOfALongValueOrTextIsLookedAt) {
  const std::string filler(40, 'a');
  const char* value_bytes[] = {">", "<", "'", "\n", "\r", "\x01", "\xc3\xa9", "&amp;", "&#x41;"};
  const char* text_bytes[] = {"]", "\x01", "\x1f", "\xc3\xa9", "&", "&amp;"};
  struct shape {
    const char* before;
    const char* after;
    const std::vector<const char*>* bytes;
  };
  const std::vector<const char*> values(std::begin(value_bytes), std::end(value_bytes));
  const std::vector<const char*> texts(std::begin(text_bytes), std::end(text_bytes));
  const shape shapes[] = {{"<a v=\"", "\"/>", &values}, {"<a>", "</a>", &texts}};
  for (const shape& sh : shapes) {
    for (const char* byte : *sh.bytes) {
      for (size_t k = 0; k <= filler.size(); ++k) {
        std::string text = sh.before + filler.substr(0, k) + byte + filler.substr(k) + sh.after;
        SCOPED_TRACE(text);
        doc_with_buffer kept(text.size(), true);
        doc_with_buffer plain(text.size(), false);
        ASSERT_EQ(kept.parse_on(text), xml_status::COMPLETE);
        ASSERT_EQ(plain.parse_on(text), xml_status::COMPLETE);
        EXPECT_FALSE(kept.doc.is_verbatim(0));
        expect_same_encodings(plain.doc, kept.doc);
        if (sh.bytes == &values && byte[0] == '&') {
          std::string decoded = filler.substr(0, k) + (byte[1] == 'a' ? "&" : "A") + filler.substr(k);
          EXPECT_STREQ(kept.doc.attribute(0, "v"), decoded.c_str());
        }
      }
    }
  }
}

// The last child of a parent that is not verbatim may be.
TEST(XmlVerbatim, ACleanElementBesideOneThatIsNotStaysVerbatim) {
  std::string text = "<a><b c='1'/><d e=\"2\">x</d></a>";
  doc_with_buffer kept(text.size(), true);
  ASSERT_EQ(kept.parse_on(text), xml_status::COMPLETE);
  uint16_t b = kept.doc.child_element(0, "b");
  uint16_t d = kept.doc.child_element(0, "d");
  EXPECT_FALSE(kept.doc.is_verbatim(0));
  EXPECT_FALSE(kept.doc.is_verbatim(b));
  EXPECT_TRUE(kept.doc.is_verbatim(d));
  EXPECT_EQ(encoded(kept.doc, d), "<d e=\"2\">x</d>");
}

const char SCRIPT[] =
    "<?xml version=\"1.0\"?>\n"
    "<test>\n"
    "<steps>\n"
    "<exe obj=\"sock1\"><SocketRecvResult><data type=\"hex\">81 2e</data></SocketRecvResult></exe>\n"
    "<chk obj=\"sock1\"><Recv len=\"46\"/></chk>\n"
    "<chk obj='sock1'><Recv len=\"2\"/></chk>\n"
    "  <!-- a comment between steps -->\n"
    "<exe obj=\"u\"><Send text=\"true\"><data data=\"reply 0 from the client, another line of text\"/></Send></exe>\n"
    "<chk obj=\"u\">\n  <Recv/>\n</chk>\n"
    "<chk obj=\"sock1\"><Send><data type=\"text\">GET / HTTP/1.1<crlf/>Host: h<crlf/><crlf/></data></Send></chk>\n"
    "<exe obj=\"sock1\"><SocketSendResult/></exe>\n"
    "</steps>\n"
    "</test>\n";

TEST(XmlVerbatim, FlagsAndEncodingsDoNotDependOnHowTheTextArrives) {
  std::string text = SCRIPT;
  doc_with_buffer whole(text.size(), true);
  doc_with_buffer plain(text.size(), false);
  ASSERT_EQ(plain.parse_on(text), xml_status::COMPLETE);
  ASSERT_EQ(whole.parse_on(text), xml_status::COMPLETE);
  doc_with_buffer bytewise(text.size(), true);
  // Before the outermost element a text that ends is refused and read
  // again once it goes on; only the last status counts.
  for (size_t k = 0; k + 1 < text.size(); ++k) bytewise.parse_on(text.substr(k, 1));
  ASSERT_EQ(bytewise.parse_on(text.substr(text.size() - 1)), xml_status::COMPLETE);
  ASSERT_EQ(bytewise.doc.node_count(), whole.doc.node_count());
  uint16_t steps = whole.doc.child_element(0, "steps");
  int verbatim_steps = 0;
  for (uint16_t i = 0; i < whole.doc.node_count(); ++i) {
    EXPECT_EQ(bytewise.doc.is_verbatim(i), whole.doc.is_verbatim(i)) << "entry " << i;
    if (whole.doc.is_verbatim(i) && whole.doc.parent_of(i) == steps) ++verbatim_steps;
  }
  // All seven steps but the single-quoted one; the one spread over lines
  // without its blanks.
  EXPECT_EQ(verbatim_steps, 6);
  expect_same_encodings(plain.doc, bytewise.doc);
}

// As the script reader compacts: the open step goes to a scratch document
// without a source copy and back to the start of the buffer, which reads on.
TEST(XmlVerbatim, AStepMovedByCompactionIsEncodedAnew) {
  std::string text = SCRIPT;
  doc_with_buffer whole(text.size(), true);
  ASSERT_EQ(whole.parse_on(text), xml_status::COMPLETE);
  uint16_t steps = whole.doc.child_element(0, "steps");
  size_t step_start = text.find("<exe obj=\"u\">");
  size_t step_end = text.find("</exe>", step_start) + 6;
  // From the first split that holds the step's element to the one before its end.
  for (size_t split = step_start + 5; split < step_end; ++split) {
    SCOPED_TRACE("split " + std::to_string(split));
    doc_with_buffer reader(text.size(), true);
    ASSERT_EQ(reader.parse_on(text.substr(0, split)), xml_status::INCOMPLETE);
    uint16_t open_step = reader.doc.first_child(XML_ELEMENT, steps);
    while (reader.doc.next_sibling(XML_ELEMENT, steps, open_step) != XML_NONE) {
      open_step = reader.doc.next_sibling(XML_ELEMENT, steps, open_step);
    }
    ASSERT_FALSE(reader.doc.is_closed(open_step));
    // The prefix was parsed as in the whole document: the same indices.
    uint16_t in_whole = open_step;

    doc_with_buffer scratch(text.size(), false);
    ASSERT_TRUE(reader.doc.copy_subtree(open_step, scratch.doc, static_cast<uint32_t>(scratch.buffer.size())));
    ASSERT_TRUE(scratch.doc.copy_subtree(2, reader.doc, static_cast<uint32_t>(reader.buffer.size())));
    ASSERT_EQ(reader.parse_on(text.substr(split)), xml_status::COMPLETE);

    EXPECT_FALSE(reader.doc.is_verbatim(2));
    uint16_t w = whole.doc.next_sibling(XML_ELEMENT, steps, in_whole);
    uint16_t r = reader.doc.next_sibling(XML_ELEMENT, 1, 2);
    EXPECT_EQ(encoded(reader.doc, 2), encoded(whole.doc, in_whole));
    for (; w != XML_NONE && r != XML_NONE;
         w = whole.doc.next_sibling(XML_ELEMENT, steps, w), r = reader.doc.next_sibling(XML_ELEMENT, 1, r)) {
      EXPECT_EQ(reader.doc.is_verbatim(r), whole.doc.is_verbatim(w));
      EXPECT_EQ(encoded(reader.doc, r), encoded(whole.doc, w));
    }
    EXPECT_EQ(w, XML_NONE);
    EXPECT_EQ(r, XML_NONE);
  }
}

TEST(XmlVerbatim, ANodeAddedByHandEndsVerbatim) {
  std::string text = "<r><a b=\"1\"/></r>";
  doc_with_buffer closed(text.size(), true);
  ASSERT_EQ(closed.parse_on(text), xml_status::COMPLETE);
  uint16_t a = closed.doc.child_element(0, "a");
  ASSERT_TRUE(closed.doc.is_verbatim(0));
  char name[] = "k";
  ASSERT_NE(closed.doc.add_node(XML_ELEMENT, 0, name, 0), XML_NONE);
  EXPECT_FALSE(closed.doc.is_verbatim(0));
  EXPECT_TRUE(closed.doc.is_verbatim(a));
  EXPECT_EQ(encoded(closed.doc, 0), "<r><a b=\"1\"/><k/></r>");

  // Under an element still open, which the parser closes afterwards.
  doc_with_buffer open(64, true);
  ASSERT_EQ(open.parse_on("<r><a b=\"1\">"), xml_status::INCOMPLETE);
  a = open.doc.open_element();
  ASSERT_NE(open.doc.add_node(XML_ELEMENT, a, name, 0), XML_NONE);
  ASSERT_EQ(open.parse_on("</a><c/></r>"), xml_status::COMPLETE);
  EXPECT_FALSE(open.doc.is_verbatim(a));
  EXPECT_EQ(encoded(open.doc, a), "<a b=\"1\"><k/></a>");
}

// Indentations are passed by words: one of any length, cut off by the end
// of the text anywhere, reads as bytewise. The text sits at the end of a
// page-aligned buffer, so that the last words read lie at a page's end.
TEST(XmlVerbatim, AnIndentationOfAnyLengthIsPassedWhereverTheTextEnds) {
  constexpr size_t PAGE = 4096;
  for (bool keep : {false, true}) {
    for (size_t n = 0; n <= 40; ++n) {
      std::string blanks = std::string(n / 2, ' ') + (n % 3 == 0 ? "\t" : "\n") + std::string(n - n / 2, ' ');
      std::string head = "<a>" + blanks;
      SCOPED_TRACE(std::to_string(n) + (keep ? " kept" : ""));
      // The text ends after the blanks, on the last byte of a page.
      std::vector<char> pages(3 * PAGE);
      char* page_end = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(pages.data()) + 2 * PAGE) & ~(PAGE - 1));
      char* buffer = page_end - head.size() - 1;
      std::vector<char> source(2 * PAGE);
      xml_io doc(buffer);
      if (keep) doc.keep_source(source.data());
      memcpy(buffer, head.data(), head.size());
      buffer[head.size()] = 0;
      ASSERT_EQ(doc.parse(), xml_status::INCOMPLETE);
      EXPECT_EQ(doc.stop_offset(), head.size());
      // The whole text read in one go: the blanks are nobody's text.
      std::string rest = "x<b/>" + blanks + "</a>";
      std::vector<char> whole(head.size() + rest.size() + 1);
      memcpy(whole.data(), (head + rest).c_str(), whole.size());
      xml_io complete(whole.data());
      std::vector<char> complete_source(whole.size());
      if (keep) complete.keep_source(complete_source.data());
      ASSERT_EQ(complete.parse(), xml_status::COMPLETE);
      EXPECT_STREQ(complete.node_text(complete.first_child(XML_TEXT, 0)), "x");
      EXPECT_EQ(encoded(complete, 0), "<a>x<b/></a>");
      EXPECT_EQ(complete.is_verbatim(0), keep);
    }
  }
}

// The flags are the source copy's bookkeeping: without one the parser
// keeps none, and encode takes its own path.
TEST(XmlVerbatim, WithoutASourceCopyNoElementIsFlagged) {
  std::string text = SCRIPT;
  doc_with_buffer plain(text.size(), false);
  ASSERT_EQ(plain.parse_on(text), xml_status::COMPLETE);
  for (uint16_t i = 0; i < plain.doc.node_count(); ++i) EXPECT_FALSE(plain.doc.is_verbatim(i)) << "entry " << i;
}

TEST(XmlVerbatim, AVerbatimElementThatDoesNotFitWritesNothing) {
  std::string text = "<a b=\"1\">text</a>";
  doc_with_buffer kept(text.size(), true);
  ASSERT_EQ(kept.parse_on(text), xml_status::COMPLETE);
  ASSERT_TRUE(kept.doc.is_verbatim(0));
  // The text and the zero byte after it.
  std::vector<char> out(text.size() + 1, '#');
  for (size_t room = 0; room <= out.size(); ++room) {
    char* end = out.data();
    bool fits = kept.doc.encode(0, &end, out.data() + room);
    EXPECT_EQ(fits, room == out.size()) << room;
    if (fits) {
      EXPECT_EQ(std::string(out.data(), end), text);
    } else {
      EXPECT_EQ(end, out.data());
    }
  }
}

// Indented elements, long names and runs longer than a word: the copy
// leaves out the blanks before every text, whether the parser read them in
// the same call as the tag before them or resumed at the text.
TEST(XmlVerbatim, IndentedElementsAreCopiedWithoutTheirBlanksWhereverTheTextWasCut) {
  const std::string long_name(70, 'n');
  const std::string long_text(100, 't');
  const std::string rows[] = {
      "<a>\n  <b/>\n</a>",
      "<a k=\"v\">\n\t<b x=\"1\">\n    <c>t</c>\n  </b>\n</a>",
      "<" + long_name + ">\n <b/>\n</" + long_name + ">",
      "<a>\n  <b>" + long_text + "</b>\n  <c>" + long_text.substr(0, 20) + "</c>\n</a>",
      "<a>\n" + std::string(40, ' ') + "<b/>" + std::string(9, ' ') + "\n</a>",
  };
  for (const std::string& text : rows) {
    SCOPED_TRACE(text);
    doc_with_buffer plain(text.size(), false);
    ASSERT_EQ(plain.parse_on(text), xml_status::COMPLETE);
    for (size_t split = 1; split <= text.size(); ++split) {
      SCOPED_TRACE("split " + std::to_string(split));
      doc_with_buffer kept(text.size(), true);
      kept.parse_on(text.substr(0, split));
      if (split < text.size()) {
        ASSERT_EQ(kept.parse_on(text.substr(split)), xml_status::COMPLETE);
      }
      EXPECT_TRUE(kept.doc.is_verbatim(0));
      expect_same_encodings(plain.doc, kept.doc);
    }
  }
}

// A step as scripts are indented: every run between two indentations, of
// any length, is copied whole, before and after a text too long for its
// size field.
TEST(XmlVerbatim, RunsOfAnyLengthBetweenIndentationsAreCopiedWhole) {
  const std::string long_text(XML_LONG_TEXT + 10, 't');
  for (size_t n = 0; n <= 90; ++n) {
    const std::string value(n, 'v');
    const std::string rows[][2] = {
        {"<exe obj=\"" + value + "\">\n  <b/>\n</exe>", "<exe obj=\"" + value + "\"><b/></exe>"},
        {"<exe obj=\"s\">\n  <b c=\"" + value + "\"/>\n  <d/>\n</exe>",
         "<exe obj=\"s\"><b c=\"" + value + "\"/><d/></exe>"},
        {"<exe obj=\"s\">\n  <b>" + value + "</b>\n</exe>", "<exe obj=\"s\"><b>" + value + "</b></exe>"},
        {"<exe obj=\"s\">\n  <b/>\n" + value + "</exe>", "<exe obj=\"s\"><b/>" + value + "</exe>"},
        {"<exe obj=\"" + value + "\">\n  <b/>" + long_text + "</exe>",
         "<exe obj=\"" + value + "\"><b/>" + long_text + "</exe>"},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row[0].substr(0, 60));
      doc_with_buffer kept(row[0].size(), true);
      doc_with_buffer plain(row[0].size(), false);
      ASSERT_EQ(kept.parse_on(row[0]), xml_status::COMPLETE);
      ASSERT_EQ(plain.parse_on(row[0]), xml_status::COMPLETE);
      EXPECT_TRUE(kept.doc.is_verbatim(0));
      EXPECT_EQ(encoded(kept.doc, 0), row[1]);
      expect_same_encodings(plain.doc, kept.doc);
    }
  }
}

}  // namespace
