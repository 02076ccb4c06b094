#include "foundation/xml_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/text_doc.h"
#include "tests/support/trace_stub.h"

namespace {

// Turns bytes outside 0x20 to 0x7E into \xNN, so control characters and UTF-8 bytes stay readable
// in a failed comparison. Quotes and backslashes pass unchanged, which makes the result fit for
// comparing but not for reading back.
std::string visible(const char* text, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, byte 0xE2 would be negative without this cast: it would format as
    // FFFFFFE2 and be cut to \xFF by the small buffer.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7f) {
      // Holds the backslash, the x, two digits and the zero byte.
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

// One word per entry: kind letter (E element, N name, V value, T text), '/'
// when closed, size and parent ('-' for none), the text; with offsets, also
// where the text stands in the buffer.
std::string dump(const xml_io& doc, bool offsets = false) {
  static const char kinds[] = "ENVT";
  std::string s;
  for (uint16_t i = 0; i < doc.node_count(); ++i) {
    if (i) s += ' ';
    // The mask keeps the index inside the four letters; the letters have to stand in the numeric
    // order of the kinds.
    s += kinds[doc.node_kind(i) & 3];
    if (doc.is_closed(i)) s += '/';
    s += std::to_string(doc.node_size(i)) + ",";
    uint16_t parent = doc.parent_of(i);
    s += parent == XML_NO_PARENT ? "-" : std::to_string(parent);
    // The text is measured to its zero byte, not by node_size, because the two can differ: a
    // decoded value is shorter than its recorded size, and a hand-made entry may record 3 for a
    // six-character text.
    s += "\"" + visible(doc.node_text(i), strlen(doc.node_text(i))) + "\"";
    // An offset from the buffer's start, unlike a pointer, can be compared between two documents
    // that live in different buffers.
    if (offsets) s += "@" + std::to_string(doc.node_text(i) - doc.buffer());
  }
  return s;
}

struct parse_row {
  const char* text;
  xml_status status;
  const char* nodes;
};

// Parses each row in a text_doc of its own, since parser state would otherwise leak from one row
// into the next. The status is checked twice, as parse's return value and as what the document
// remembers. The nodes are compared after errors too, so a row also fixes which entries were
// stored before the parse stopped.
void check_rows(const parse_row* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    text_doc t(rows[i].text);
    EXPECT_EQ(t.parse(), rows[i].status) << "row " << i << ": " << rows[i].text;
    EXPECT_EQ(t.doc->status(), rows[i].status) << "row " << i;
    EXPECT_EQ(dump(*t.doc), rows[i].nodes) << "row " << i << ": " << rows[i].text;
  }
}

TEST(XmlParse, Markup) {
  const parse_row rows[] = {
      // An element whose start tag is directly followed by its end tag gets an empty text.
      {"<a></a>", xml_status::COMPLETE, "E/1,-\"a\" T0,0\"\""},
      {"<a/>", xml_status::COMPLETE, "E/0,-\"a\""},
      {"<a x='1' y='2'>t</a>", xml_status::COMPLETE,
       "E/5,-\"a\" N1,0\"x\" V1,0\"1\" N1,0\"y\" V1,0\"2\" T1,0\"t\""},
      {"<a x=\"it's\" y='say \"hi\"'/>", xml_status::COMPLETE,
       "E/4,-\"a\" N1,0\"x\" V4,0\"it's\" N1,0\"y\" V8,0\"say \"hi\"\""},
      // '=' directly after the name or no '=' at all; a blank before '=' is an error.
      {"<a b= '1'/>", xml_status::COMPLETE, "E/2,-\"a\" N1,0\"b\" V1,0\"1\""},
      {"<a b '1'/>", xml_status::COMPLETE, "E/2,-\"a\" N1,0\"b\" V1,0\"1\""},
      {"<a b ='1'/>", xml_status::BAD_ATTRIBUTE, "E1,-\"a\" N1,0\"b\""},
      {"<a b=1/>", xml_status::BAD_ATTRIBUTE, "E1,-\"a\" N1,0\"b\""},
      {"<a ='1'/>", xml_status::COMPLETE, "E/2,-\"a\" N0,0\"\" V1,0\"1\""},
      {"<a\tb='1'\n/>", xml_status::COMPLETE, "E/2,-\"a\" N1,0\"b\" V1,0\"1\""},
      // Character data keeps its references and its trailing blanks.
      {"<a>&lt;b&gt;</a>", xml_status::COMPLETE, "E/1,-\"a\" T9,0\"&lt;b&gt;\""},
      {"<a> \r\n t u \n</a>", xml_status::COMPLETE, "E/1,-\"a\" T5,0\"t u \\x0A\""},
      // End tags are not matched against names.
      {"<a></b>", xml_status::COMPLETE, "E/1,-\"a\" T0,0\"\""},
      {"<a><b></a></b>", xml_status::COMPLETE, "E/4,-\"a\" T0,0\"\" E/1,0\"b\" T0,2\"\" T0,0\"\""},
      {"<a>x<b/>y<c>z</c></a>", xml_status::COMPLETE,
       "E/6,-\"a\" T1,0\"x\" E/0,0\"b\" T1,0\"y\" E/1,0\"c\" T1,4\"z\" T0,0\"\""},
      {"<a><!----></a>", xml_status::COMPLETE, "E/2,-\"a\" T0,0\"\" T0,0\"\""},
      {"<a>x<!-- <b> -- --->y</a>", xml_status::COMPLETE, "E/2,-\"a\" T1,0\"x\" T1,0\"y\""},
      {"<a><![CDATA[]]></a>", xml_status::COMPLETE, "E/3,-\"a\" T0,0\"\" T0,0\"\" T0,0\"\""},
      {"<a><![CDATA[<x>&amp;]]]></a>", xml_status::COMPLETE, "E/3,-\"a\" T0,0\"\" T9,0\"<x>&amp;]\" T0,0\"\""},
      // Nothing after the outermost element is read.
      {"<a/><b/>junk", xml_status::COMPLETE, "E/0,-\"a\""},
      {"<a></a>trailing <", xml_status::COMPLETE, "E/1,-\"a\" T0,0\"\""},
      // An empty name, and "<!" that starts no comment or CDATA, are names.
      {"<></>", xml_status::COMPLETE, "E/1,-\"\" T0,0\"\""},
      {"<a><!b/></a>", xml_status::COMPLETE, "E/3,-\"a\" T0,0\"\" E/0,0\"!b\" T0,0\"\""},
      {"<a/ >", xml_status::BAD_START_TAG, ""},
      {"<a x='1'/ >", xml_status::BAD_START_TAG, "E2,-\"a\" N1,0\"x\" V1,0\"1\""},
  };
  check_rows(rows, sizeof rows / sizeof rows[0]);
}

TEST(XmlParse, DocumentStart) {
  const parse_row rows[] = {
      {"", xml_status::NO_ELEMENT, ""},
      {" \t\r\n", xml_status::NO_ELEMENT, ""},
      {"<?xml version=\"1.0\"?>", xml_status::NO_ELEMENT, ""},
      {"<?xml version=\"1.0\"?>\n", xml_status::NO_ELEMENT, ""},
      {"x<a/>", xml_status::BAD_PROLOG, ""},
      {"\xEF\xBB\xBF <a/>", xml_status::COMPLETE, "E/0,-\"a\""},
      {"<?xml version='1.0'?>\n<?style href='t.xsl'?><a/>", xml_status::COMPLETE, "E/0,-\"a\""},
      {"<?xml version='1.0'?> x <a/>", xml_status::BAD_PROLOG, ""},
      // Comments before the outermost element are skipped like instructions.
      {"<!-- c --><a/>", xml_status::COMPLETE, "E/0,-\"a\""},
      {"<?xml version='1.0'?>\n<!-- c -->\n<?p?><a/>", xml_status::COMPLETE, "E/0,-\"a\""},
      {"<!-- c -->", xml_status::NO_ELEMENT, ""},
      // Character data outside the outermost element is an error.
      {"<![CDATA[x]]><a/>", xml_status::BAD_CDATA, ""},
      // Processing instructions in content are skipped like comments.
      {"<a><?p?></a>", xml_status::COMPLETE, "E/2,-\"a\" T0,0\"\" T0,0\"\""},
      {"<a>x<?p?><b/></a>", xml_status::COMPLETE, "E/4,-\"a\" T1,0\"x\" T0,0\"\" E/0,0\"b\" T0,0\"\""},
      {"<a><?p x='>'?>y<?q</a>", xml_status::INCOMPLETE, "E2,-\"a\" T0,0\"\" T1,0\"y\""},
      {"</>", xml_status::COMPLETE, "E/0,-\"\""},
  };
  check_rows(rows, sizeof rows / sizeof rows[0]);
}

TEST(XmlParse, TextThatEndsInsideTheDocumentIsIncomplete) {
  const parse_row rows[] = {
      {"<", xml_status::INCOMPLETE, ""},
      {"<a", xml_status::INCOMPLETE, ""},
      {"<a/", xml_status::INCOMPLETE, ""},
      {"<a>", xml_status::INCOMPLETE, "E0,-\"a\""},
      {"<a> text", xml_status::INCOMPLETE, "E0,-\"a\""},
      {"<a>text<", xml_status::INCOMPLETE, "E0,-\"a\""},
      {"<a>text</a", xml_status::INCOMPLETE, "E1,-\"a\" T4,0\"text\""},
      {"<a x", xml_status::INCOMPLETE, "E0,-\"a\""},
      {"<a x=", xml_status::INCOMPLETE, "E1,-\"a\" N1,0\"x\""},
      {"<a x='1", xml_status::INCOMPLETE, "E1,-\"a\" N1,0\"x\""},
      {"<a x='1' /", xml_status::INCOMPLETE, "E2,-\"a\" N1,0\"x\" V1,0\"1\""},
      {"<a><!-- c --", xml_status::INCOMPLETE, "E1,-\"a\" T0,0\"\""},
      {"<a><!-", xml_status::INCOMPLETE, "E1,-\"a\" T0,0\"\""},
      {"<a><![CDATA[x]]", xml_status::INCOMPLETE, "E1,-\"a\" T0,0\"\""},
      {"<?xml", xml_status::INCOMPLETE, ""},
      {"<?", xml_status::INCOMPLETE, ""},
  };
  check_rows(rows, sizeof rows / sizeof rows[0]);
}

TEST(XmlParse, AnIncompleteParseMarksTheUnfinishedToken) {
  text_doc t("<a x='1' y='2", 64);
  ASSERT_EQ(t.parse(), xml_status::INCOMPLETE);
  EXPECT_EQ(t.doc->parser_state(), xml_io::ATTR_VALUE);
  EXPECT_EQ(std::string(t.doc->resume_point()), "'2");
  EXPECT_EQ(t.doc->scan_end(), t.buffer.data() + 13);
  EXPECT_EQ(t.doc->open_element(), 0);
  EXPECT_FALSE(t.doc->is_closed(0));
  t.put_at(13, "'>t</a>");
  EXPECT_EQ(t.parse(), xml_status::COMPLETE);
  EXPECT_EQ(dump(*t.doc), "E/5,-\"a\" N1,0\"x\" V1,0\"1\" N1,0\"y\" V1,0\"2\" T1,0\"t\"");
  EXPECT_EQ(t.doc->parser_state(), xml_io::DONE);
  EXPECT_EQ(t.doc->open_element(), XML_NO_PARENT);
  // A finished document answers at once.
  EXPECT_EQ(t.parse(), xml_status::COMPLETE);
  EXPECT_EQ(t.doc->node_count(), 6);
}

// Blanks, comments and processing instructions whose end has not arrived
// are consumed as far as they can be: only the bytes that may begin their
// end marker (or a text) stay pending, so a reader need not hold them.
TEST(XmlParse, WhatIsSkippedDoesNotStayPending) {
  struct row {
    const char* text;
    uint8_t state;
    const char* pending;
  };
  const row rows[] = {
      {"<a>   \n\t ", xml_io::CONTENT, ""},
      {"<a>  x y", xml_io::CONTENT, "x y"},
      {"<a><!--", xml_io::COMMENT, ""},
      {"<a><!-- abcdef", xml_io::COMMENT, "ef"},
      {"<a><!-- x --", xml_io::COMMENT, "--"},
      {"<a><?p", xml_io::INSTRUCTION, ""},
      {"<a><?p abc?", xml_io::INSTRUCTION, "?"},
      {"<!-- before the outermost element", xml_io::COMMENT, "nt"},
  };
  for (const row& r : rows) {
    text_doc t(r.text);
    ASSERT_EQ(t.parse(), xml_status::INCOMPLETE) << r.text;
    EXPECT_EQ(t.doc->parser_state(), r.state) << r.text;
    EXPECT_EQ(std::string(t.doc->resume_point()), r.pending) << r.text;
  }
}

// On request an end tag must name the open element; the mismatch stops the
// parse at the end tag, repeats, and survives reset.
TEST(XmlParse, CheckedEndTagsMustNameTheOpenElement) {
  struct row {
    const char* text;
    xml_status status;
    int error_at;  // error_offset() after a mismatch
  };
  const row rows[] = {
      {"<a></a>", xml_status::COMPLETE, 0},
      {"<a><b x='1'>t</b \n></a>", xml_status::COMPLETE, 0},
      {"<a></b>", xml_status::END_TAG_MISMATCH, 4},
      {"<a><b></a></b>", xml_status::END_TAG_MISMATCH, 7},
      {"<a></>", xml_status::END_TAG_MISMATCH, 4},
      {"<a></ a>", xml_status::END_TAG_MISMATCH, 4},
      {"<a></ab>", xml_status::END_TAG_MISMATCH, 4},
      {"<ab></a>", xml_status::END_TAG_MISMATCH, 5},
      {"<a></a", xml_status::INCOMPLETE, 0},
  };
  for (const row& r : rows) {
    text_doc t(r.text);
    t.doc->check_end_tags(true);
    t.doc->reset();
    EXPECT_EQ(t.parse(), r.status) << r.text;
    if (r.status != xml_status::END_TAG_MISMATCH) continue;
    EXPECT_EQ(t.doc->error_offset(), static_cast<uint32_t>(r.error_at)) << r.text;
    uint16_t count = t.doc->node_count();
    EXPECT_EQ(t.parse(), xml_status::END_TAG_MISMATCH) << r.text;
    EXPECT_EQ(t.doc->node_count(), count) << r.text;
  }
}

// The parser names the end tag that does not close the open element, as the
// name stands in the text up to a blank or '>'.
TEST(XmlParse, SaysWhichEndTagDoesNotClose) {
  struct row {
    const char* text;
    const char* open;  // the open element's name
    const char* name;  // the end tag's
  };
  const row rows[] = {
      {"<a></b>", "a", "b"},
      {"<a><b></a></b>", "b", "a"},
      {"<a></>", "a", ""},
      {"<a></ a>", "a", ""},
      {"<ab></a\n>", "ab", "a"},
  };
  for (const row& r : rows) {
    text_doc t(r.text);
    t.doc->check_end_tags(true);
    t.doc->reset();
    ASSERT_EQ(t.parse(), xml_status::END_TAG_MISMATCH) << r.text;
    EXPECT_STREQ(t.doc->node_text(t.doc->open_element()), r.open) << r.text;
    uint32_t length = 0;
    const char* name = t.doc->mismatched_name(&length);
    EXPECT_EQ(std::string(name, length), r.name) << r.text;
    EXPECT_EQ(name, t.buffer.data() + t.doc->error_offset() + 1) << r.text;
  }
}

// Copying the open elements on makes room until they alone fill the table:
// then the parse says so, and no copy helps.
TEST(XmlParse, OpenElementsThatFillTheTableAreTooDeep) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "<e>";
  text += "x";
  text_doc first(text);
  xml_status status = first.parse();
  ASSERT_EQ(status, xml_status::TABLE_FULL);
  std::unique_ptr<text_doc> from = std::make_unique<text_doc>("", text.size() + 16);
  ASSERT_TRUE(first.doc->copy_path(first.doc->open_element(), *from->doc, static_cast<uint32_t>(text.size() + 16)));
  int rounds = 0;
  for (status = from->parse(); status == xml_status::TABLE_FULL; status = from->parse()) {
    ASSERT_LT(++rounds, 64);
    auto to = std::make_unique<text_doc>("", text.size() + 16);
    ASSERT_TRUE(from->doc->copy_path(from->doc->open_element(), *to->doc, static_cast<uint32_t>(text.size() + 16)));
    from = std::move(to);
  }
  ASSERT_EQ(status, xml_status::TOO_DEEP);
  EXPECT_TRUE(xml_is_full(status));
  EXPECT_EQ(from->doc->node_count(), XML_MAX_NODES);
  EXPECT_EQ(from->doc->open_element(), XML_MAX_NODES - 1);
  for (uint16_t i = 0; i < XML_MAX_NODES; ++i) {
    ASSERT_EQ(from->doc->node_kind(i), XML_ELEMENT) << "entry " << i;
    ASSERT_EQ(from->doc->parent_of(i), i == 0 ? XML_NO_PARENT : i - 1) << "entry " << i;
  }
  EXPECT_EQ(from->parse(), xml_status::TOO_DEEP);
  text_doc again("", text.size() + 16);
  ASSERT_TRUE(from->doc->copy_path(from->doc->open_element(), *again.doc, static_cast<uint32_t>(text.size() + 16)));
  EXPECT_EQ(again.parse(), xml_status::TOO_DEEP);
}

TEST(XmlParse, ASyntaxErrorRepeatsAndAddsNothingMore) {
  struct row {
    const char* text;
    xml_status status;
  };
  const row rows[] = {
      {"<a b ='1'/>", xml_status::BAD_ATTRIBUTE},
      {"<a/ >", xml_status::BAD_START_TAG},
      {"<a><b x='1'/ ></a>", xml_status::BAD_START_TAG},
      {"<a><b c=d/></a>", xml_status::BAD_ATTRIBUTE},
      {"  x", xml_status::BAD_PROLOG},
  };
  for (const row& r : rows) {
    text_doc t(r.text);
    ASSERT_EQ(t.parse(), r.status) << r.text;
    std::string first = dump(*t.doc);
    char* resume = t.doc->resume_point();
    EXPECT_EQ(t.parse(), r.status) << r.text;
    EXPECT_EQ(dump(*t.doc), first) << r.text;
    EXPECT_EQ(t.doc->resume_point(), resume) << r.text;
  }
}

// A broken tag is an error where it breaks, not at the next '<' after the
// blank that a run-on attribute name would reach.
TEST(XmlParse, ABrokenTagIsAnErrorWhereItBreaks) {
  struct row {
    const char* text;
    xml_status status;
    int error_at;  // error_offset()
  };
  const row rows[] = {
      {"<a><b x=\"1\"c/>\n<d/></a>", xml_status::BAD_ATTRIBUTE, 12},         // an attribute run on from a value
      {"<a><b x=\"say \"hi\"\"/>\n<d/></a>", xml_status::BAD_ATTRIBUTE, 16},  // quotes inside a value
      {"<a><b x='1'y'/>\n<d/></a>", xml_status::BAD_ATTRIBUTE, 12},
      {"<a><b x=\"1\" <c/>\n<d/></a>", xml_status::BAD_ATTRIBUTE, 12},       // a tag that lost its end
      {"<a><b x/>\n<d/></a>", xml_status::BAD_ATTRIBUTE, 7},                 // a name without a value
      {"<a><b x>\n<d/></a>", xml_status::BAD_ATTRIBUTE, 7},
      {"<a>1 < 2\n<d/></a>", xml_status::BAD_START_TAG, 6},                  // a '<' in text
      {"<a>1 <\n<d/></a>", xml_status::BAD_START_TAG, 6},
  };
  for (const row& r : rows) {
    text_doc t(r.text);
    ASSERT_EQ(t.parse(), r.status) << r.text;
    EXPECT_EQ(t.doc->error_offset(), static_cast<uint32_t>(r.error_at)) << r.text;
    std::string first = dump(*t.doc);
    EXPECT_EQ(t.parse(), r.status) << r.text;
    EXPECT_EQ(dump(*t.doc), first) << r.text;
    EXPECT_EQ(t.doc->error_offset(), static_cast<uint32_t>(r.error_at)) << r.text;
  }
}

TEST(XmlParse, AttributeValuesAreDecodedAndKeepTheirTextLength) {
  struct row {
    const char* text;
    const char* value;
    uint16_t size;
  };
  const row rows[] = {
      {"<a v='&lt;b&gt;'/>", "<b>", 9},
      {"<a v='&#x20AC;'/>", "\xE2\x82\xAC", 8},
      {"<a v='&#x1F600;'/>", ".", 9},
      {"<a v='&nbsp;x'/>", "&x", 7},
      {"<a v='&quot;&apos;&amp;'/>", "\"'&", 17},
      {"<a v='&#233;'/>", "\xC3\xA9", 6},
  };
  for (const row& r : rows) {
    text_doc t(r.text);
    ASSERT_EQ(t.parse(), xml_status::COMPLETE) << r.text;
    EXPECT_STREQ(t.doc->attribute(0, "v"), r.value) << r.text;
    EXPECT_EQ(t.doc->node_size(2), r.size) << r.text;
  }
}

TEST(XmlDecodeEntities, References) {
  struct row {
    const char* in;
    std::string out;  // decoded bytes, a zero byte included where one is made
  };
  const row rows[] = {
      {"plain", "plain"},
      {"a&lt;b&gt;c", "a<b>c"},
      {"&amp;&quot;&apos;", "&\"'"},
      {"&#65;&#x42;", "AB"},
      {"&#x7F;&#x80;&#x7FF;&#x800;&#xFFFF;", std::string("\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF")},
      {"&#x10000;&#1114111;", ".."},
      {"&#;x", std::string("\0x", 2)},
      {"&#xZZ;", std::string("\0", 1)},
      {"&#X41;", std::string("\0", 1)},  // only a small x announces hexadecimal
      {"&LT;&nbsp;&;", "&&&"},
      {"&lg;&gg;&amq;&quox;&apo;&aposs;", "&&&&&&"},  // near the predefined names
      {"a & b; c", "a & c"},  // a lone '&' swallows up to the next ';'
      {"x&amp", "x&amp"},      // no ';': left as it is
      {"&lt;&amp", "<&amp"},
  };
  for (const row& r : rows) {
    std::vector<char> in(r.in, r.in + strlen(r.in) + 1);
    std::vector<char> out(in.size() + 8, 'Z');
    uint32_t n = xml_decode_entities(out.data(), in.data());
    EXPECT_EQ(std::string(out.data(), n), r.out) << r.in;
    EXPECT_EQ(out[n], 0) << r.in;
    // In place gives the same.
    uint32_t m = xml_decode_entities(in.data(), in.data());
    EXPECT_EQ(std::string(in.data(), m), r.out) << r.in;
  }
}

TEST(XmlStore, AddNodeAppendsToTheEndOfASubtree) {
  char text[] = "abcdef";
  char root[] = "root";
  char child[] = "child";
  xml_io doc(nullptr);
  EXPECT_EQ(doc.add_node(XML_ELEMENT, XML_NONE, root, 0), 0);
  // A second outermost node is refused.
  EXPECT_EQ(doc.add_node(XML_ELEMENT, XML_NO_PARENT, root, 0), XML_NONE);
  EXPECT_EQ(doc.add_node(XML_ELEMENT, 0, child, 99), 1);
  EXPECT_EQ(doc.add_node(XML_ATTR_NAME, 1, text, 0xffff), 2);
  EXPECT_EQ(doc.add_node(XML_ATTR_VALUE, 1, text, 3), 3);
  EXPECT_EQ(doc.add_node(XML_TEXT, 0, text, 2), 4);
  // child's subtree no longer ends the table; a text has no children.
  EXPECT_EQ(doc.add_node(XML_TEXT, 1, text, 1), XML_NONE);
  EXPECT_EQ(doc.add_node(XML_TEXT, 4, text, 1), XML_NONE);
  EXPECT_EQ(doc.node_count(), 5);
  EXPECT_EQ(dump(doc), "E4,-\"root\" E2,0\"child\" N6,1\"abcdef\" V3,1\"abcdef\" T2,0\"abcdef\"");
  EXPECT_EQ(doc.node_length(3), 3u);
  EXPECT_EQ(doc.node_length(1), 5u);
  EXPECT_EQ(doc.parent_of(0), XML_NO_PARENT);
  EXPECT_EQ(doc.parent_of(3), 1);
  doc.close_node(1);
  EXPECT_TRUE(doc.is_closed(1));
  EXPECT_FALSE(doc.is_closed(0));
  doc.reset();
  EXPECT_EQ(doc.node_count(), 0);
  EXPECT_EQ(doc.add_node(XML_TEXT, XML_NONE, text, 0xffff), 0);
  EXPECT_EQ(doc.node_count(), 1);
}

TEST(XmlStore, AddNodeAfterAPartialParseFollowsTheSameRules) {
  char extra[] = "extra";
  text_doc t("<a><b/><c>x", 64);
  ASSERT_EQ(t.parse(), xml_status::INCOMPLETE);
  uint16_t b = 2;
  uint16_t c = 4;
  ASSERT_STREQ(t.doc->node_text(c), "c");
  EXPECT_EQ(t.doc->add_node(XML_TEXT, b, extra, 0xffff), XML_NONE);  // b's subtree is not at the end
  EXPECT_EQ(t.doc->add_node(XML_TEXT, c, extra, 0xffff), 5);
  EXPECT_EQ(t.doc->add_node(XML_TEXT, 0, extra, 0xffff), 6);
  EXPECT_EQ(t.doc->add_node(XML_TEXT, c, extra, 0xffff), XML_NONE);  // no longer: a's text came after it
  expect_sizes_consistent(*t.doc);
  // The open element c no longer ends the table: nothing more can go into it.
  t.put_at(11, "</c></a>");
  EXPECT_EQ(t.parse(), xml_status::NODES_AFTER_OPEN);
  EXPECT_EQ(t.doc->node_count(), 7);
  expect_sizes_consistent(*t.doc);
}

TEST(XmlStore, AParsedOutermostElementNeedsAnEmptyTable) {
  char name[] = "built";
  text_doc t("<a/>");
  t.doc->add_node(XML_ELEMENT, XML_NONE, name, 0);
  EXPECT_EQ(t.parse(), xml_status::SECOND_ELEMENT);
  EXPECT_EQ(t.doc->node_count(), 1);
}

TEST(XmlStore, LongTextsKeepTheirTrueLength) {
  std::string big(5000, 'h');
  xml_io doc(nullptr);
  char root[] = "r";
  doc.add_node(XML_ELEMENT, XML_NONE, root, 0);
  EXPECT_EQ(doc.add_node(XML_TEXT, 0, &big[0], 0xffff), 1);
  EXPECT_EQ(doc.add_node(XML_TEXT, 0, &big[0], 4095), 2);
  EXPECT_EQ(doc.add_node(XML_TEXT, 0, &big[0], 4094), 3);
  EXPECT_EQ(doc.node_size(1), XML_LONG_TEXT);
  EXPECT_EQ(doc.node_length(1), 5000u);
  EXPECT_EQ(doc.node_size(2), XML_LONG_TEXT);
  EXPECT_EQ(doc.node_length(2), 5000u);  // measured to the zero byte
  EXPECT_EQ(doc.node_length(3), 4094u);
  EXPECT_EQ(doc.node_size(0), 3);
}

TEST(XmlStore, AddNodeRefusesBeyondTheTable) {
  std::vector<char> names(2 * XML_MAX_NODES, 0);
  xml_io doc(nullptr);
  ASSERT_EQ(doc.add_node(XML_ELEMENT, XML_NONE, names.data(), 0), 0);
  for (uint16_t i = 1; i < XML_MAX_NODES; ++i) ASSERT_EQ(doc.add_node(XML_TEXT, 0, names.data(), 0), i);
  EXPECT_EQ(doc.add_node(XML_TEXT, 0, names.data(), 0), XML_NONE);
  EXPECT_EQ(doc.node_count(), XML_MAX_NODES);
  EXPECT_EQ(doc.node_size(0), XML_MAX_NODES - 1);
}

class XmlSearch : public ::testing::Test {
 protected:
  text_doc t{
      "<test build='1'><steps><exe obj='a' on='false' off='' zero='0' cap='False'/>"
      "<chk obj='b'><Send/></chk><!-- c --><exe obj='c'>ev</exe></steps><tail/></test>"};
  void SetUp() override { ASSERT_EQ(t.parse(), xml_status::COMPLETE); }
};

TEST_F(XmlSearch, ChildElementAndSiblingWalks) {
  const xml_io& doc = *t.doc;
  uint16_t test = doc.child_element(XML_NONE, "test");
  ASSERT_EQ(test, 0);
  EXPECT_EQ(doc.child_element(XML_NONE, "steps"), XML_NONE);
  uint16_t steps = doc.child_element(test, "steps");
  ASSERT_NE(steps, XML_NONE);
  EXPECT_EQ(doc.child_element(test, nullptr), steps);
  EXPECT_STREQ(doc.node_text(doc.child_element(test, "tail")), "tail");
  EXPECT_EQ(doc.child_element(test, "exe"), XML_NONE);  // only direct children

  std::vector<std::string> walked;
  for (uint16_t s = doc.first_child(XML_ELEMENT, steps); s != XML_NONE; s = doc.next_sibling(XML_ELEMENT, steps, s))
    walked.push_back(std::string(doc.node_text(s)) + ":" + doc.attribute(s, "obj"));
  EXPECT_EQ(walked, (std::vector<std::string>{"exe:a", "chk:b", "exe:c"}));

  EXPECT_EQ(doc.first_child(XML_ANY, test), 1);
  EXPECT_EQ(doc.node_kind(1), XML_ATTR_NAME);
  uint16_t chk = doc.child_element(steps, "chk");
  EXPECT_EQ(doc.first_child(XML_TEXT, chk), chk + 3);  // after the attribute's two entries
  EXPECT_EQ(doc.first_child(XML_ELEMENT, doc.child_element(test, "tail")), XML_NONE);
  EXPECT_EQ(doc.first_child(XML_ELEMENT, XML_NONE), 0);
  EXPECT_EQ(doc.next_sibling(XML_ELEMENT, XML_NONE, 0), XML_NONE);
}

TEST_F(XmlSearch, Attributes) {
  const xml_io& doc = *t.doc;
  uint16_t exe = doc.child_element(doc.child_element(0, "steps"), "exe");
  EXPECT_STREQ(doc.attribute(0, "build"), "1");
  EXPECT_EQ(doc.attribute(exe, "missing"), nullptr);
  EXPECT_EQ(doc.attribute(exe, "ob"), nullptr);
  struct row {
    const char* name;
    bool value;
  };
  const row rows[] = {{"missing", false}, {"on", false}, {"off", true}, {"zero", true}, {"cap", true}, {"obj", true}};
  for (const row& r : rows) EXPECT_EQ(doc.attribute_bool(exe, r.name), r.value) << r.name;
}

TEST(XmlStore, AttributeWithoutAValueEntryIsNull) {
  char e[] = "e";
  char n[] = "n";
  xml_io doc(nullptr);
  doc.add_node(XML_ELEMENT, XML_NONE, e, 0);
  doc.add_node(XML_ATTR_NAME, 0, n, 0xffff);
  doc.add_node(XML_TEXT, 0, n, 0xffff);
  EXPECT_EQ(doc.attribute(0, "n"), nullptr);
  EXPECT_FALSE(doc.attribute_bool(0, "n"));
}

// Documents that use every construct, each byte a possible end of a portion.
const char* const SPLIT_DOCUMENTS[] = {
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- prolog -->\n<test build='123018'>\n"
    "  <steps a=\"x &amp; y\" b='it&apos;s' c= \"1\" d \"2\">\n"
    "    <exe obj=\"s\">text &lt;kept&gt; <b/> tail </exe>\n"
    "    <!-- a -- comment --->\n"
    "    <chk obj='t'><![CDATA[<raw> & ]]]]><![CDATA[]]></chk>\n"
    "    <e x='&#x20AC;&#65;&#1;'/><f  y='2' /><g></g>\n"
    "  </steps>\n"
    "</test>\ntrailing text",
    "\xEF\xBB\xBF<a><b><c><d x='1'>deep</d></c></b></a>",
    "<r>x</wrong>",
    "<r>a<?p x='?'?>b<!-- c --><?q?><s/>  <?z ?></r>",
};

TEST(XmlParse, TwoPortionsSplitAnywhereGiveTheWholeParse) {
  for (const char* text : SPLIT_DOCUMENTS) {
    std::string whole_text(text);
    text_doc whole(whole_text);
    ASSERT_EQ(whole.parse(), xml_status::COMPLETE) << text;
    std::string expected = dump(*whole.doc, true);
    size_t done_at = whole.doc->resume_point() - whole.buffer.data();
    // Until the outermost element's '<' has arrived, a text that ends is refused.
    size_t root_start = whole_text.find("<test");
    if (root_start == std::string::npos) root_start = whole_text.find('<');

    for (size_t split = 0; split <= whole_text.size(); ++split) {
      text_doc part(whole_text.substr(0, split), whole_text.size() + 1);
      xml_status first = part.parse();
      if (split > root_start) {
        ASSERT_EQ(first, split >= done_at ? xml_status::COMPLETE : xml_status::INCOMPLETE) << "split " << split;
        if (first == xml_status::INCOMPLETE) {
          EXPECT_EQ(part.doc->scan_end(), part.buffer.data() + split) << "split " << split;
          // Zero bytes are written only before the resume point.
          size_t resume = part.doc->resume_point() - part.buffer.data();
          EXPECT_EQ(std::string(part.buffer.data() + resume, split - resume), whole_text.substr(resume, split - resume))
              << "split " << split;
        }
      } else {
        ASSERT_NE(first, xml_status::COMPLETE) << "split " << split;
      }
      part.put_at(split, whole_text.substr(split));
      ASSERT_EQ(part.parse(), xml_status::COMPLETE) << "split " << split;
      ASSERT_EQ(dump(*part.doc, true), expected) << "split " << split;
    }
  }
}

TEST(XmlParse, OneByteAtATimeGivesTheWholeParse) {
  for (const char* text : SPLIT_DOCUMENTS) {
    std::string whole_text(text);
    text_doc whole(whole_text);
    ASSERT_EQ(whole.parse(), xml_status::COMPLETE);
    text_doc part("", whole_text.size() + 1);
    xml_status status = xml_status::INCOMPLETE;
    for (size_t i = 0; i < whole_text.size() && status != xml_status::COMPLETE; ++i) {
      part.put_at(i, whole_text.substr(i, 1));
      status = part.parse();
    }
    EXPECT_EQ(status, xml_status::COMPLETE) << text;
    EXPECT_EQ(dump(*part.doc, true), dump(*whole.doc, true)) << text;
  }
}

TEST(XmlParse, SizesAreRightAfterEveryPortion) {
  std::string text = SPLIT_DOCUMENTS[0];
  text_doc t("", text.size() + 1);
  for (size_t i = 0; i < text.size(); i += 7) {
    t.put_at(i, text.substr(i, 7));
    t.parse();
    expect_sizes_consistent(*t.doc);
  }
  EXPECT_EQ(t.doc->status(), xml_status::COMPLETE);
}

// "<r>", n self-closed elements (each after an empty text), then tail.
std::string filled_document(int n, const std::string& tail) {
  std::string text = "<r>";
  for (int i = 0; i < n; ++i) text += "<e/>";
  return text + tail + "</r>";
}

TEST(XmlParse, AFullTableStopsTheParseWithAStatusOfItsOwn) {
  struct row {
    const char* tail;
    int nodes;  // entries the tail adds, the text before "</r>" included
  };
  const row rows[] = {
      {"", 1},
      {"<b x='1' y=\"2\"/>", 7},
      {"<![CDATA[c]]>", 3},
      {"t<b>u</b>", 4},
  };
  for (const row& r : rows) {
    for (int n = 1528; n <= 1536; ++n) {
      std::string text = filled_document(n, r.tail);
      int needed = 1 + 2 * n + r.nodes;
      text_doc t(text);
      xml_status status = t.parse();
      SCOPED_TRACE(std::string(r.tail) + " n=" + std::to_string(n));
      if (needed <= XML_MAX_NODES) {
        EXPECT_EQ(status, xml_status::COMPLETE);
        EXPECT_EQ(t.doc->status(), xml_status::COMPLETE);
        EXPECT_EQ(t.doc->node_count(), needed);
        continue;
      }
      EXPECT_EQ(status, xml_status::TABLE_FULL);
      EXPECT_EQ(t.doc->node_count(), XML_MAX_NODES);
      EXPECT_EQ(t.doc->status(), xml_status::TABLE_FULL);
      // The token that did not fit is left as it stood in the text.
      size_t resume = t.doc->resume_point() - t.buffer.data();
      EXPECT_EQ(t.doc->stop_offset(), resume);
      EXPECT_EQ(std::string(t.doc->resume_point()), text.substr(resume));
      EXPECT_EQ(t.doc->scan_end(), t.buffer.data() + text.size());
      // Parsing again without room reports the same.
      EXPECT_EQ(t.parse(), xml_status::TABLE_FULL);
      EXPECT_EQ(t.doc->stop_offset(), resume);
    }
  }
}

// Moving the open element into a fresh document drops the finished
// elements before it, and the parse goes on there to the end.
TEST(XmlParse, AFullTableGoesOnOnceTheOpenElementWasMoved) {
  std::string done;
  for (int i = 0; i < 1500; ++i) done += "<e/>";
  std::string open;
  for (int i = 0; i < 100; ++i) open += "<e/>";
  std::string text = "<r><a>" + done + "</a><b x='1'>" + open + "t</b></r>";
  text_doc t(text);
  ASSERT_EQ(t.parse(), xml_status::TABLE_FULL);
  ASSERT_STREQ(t.doc->node_text(t.doc->open_element()), "b");
  text_doc moved("", text.size() + 64);
  ASSERT_TRUE(t.doc->copy_subtree(t.doc->open_element(), *moved.doc, static_cast<uint32_t>(moved.buffer.size())));
  EXPECT_EQ(moved.parse(), xml_status::COMPLETE);
  // r, b with its attribute, 100 texts and elements, "t", the text before "</r>".
  EXPECT_EQ(moved.doc->node_count(), 1 + 3 + 200 + 1 + 1);
  expect_sizes_consistent(*moved.doc);
}

TEST(XmlParse, LongTextsAndValuesAreWhole) {
  std::string data(5000, 'a');
  std::string value(4200, 'v');
  std::string text = "<r v='" + value + "&amp;'>" + data + "<![CDATA[" + data + "]]></r>";
  text_doc t(text);
  ASSERT_EQ(t.parse(), xml_status::COMPLETE);
  EXPECT_EQ(t.doc->node_size(2), XML_LONG_TEXT);
  EXPECT_EQ(t.doc->node_length(2), value.size() + 1);
  EXPECT_EQ(std::string(t.doc->attribute(0, "v")), value + "&");
  EXPECT_EQ(t.doc->node_size(3), XML_LONG_TEXT);
  EXPECT_EQ(t.doc->node_length(3), data.size());
  EXPECT_EQ(t.doc->node_length(4), data.size());
  EXPECT_EQ(t.doc->node_size(0), 5);
}

}  // namespace

namespace {

// An end tag closes the open element at its first '>', however its name
// compares with the element's (told by the element's name length where it
// repeats it): names of every length up to three words, end tags that
// repeat, shorten, lengthen or change them or end in a blank, wherever
// they lie, also across the last bytes of a page. With the check on, only
// those that repeat the name close.
TEST(XmlParse, EndTagsCloseAtTheirFirstGreaterThanWhereverTheyLie) {
  const std::string base = "WebsocketRecvResult_01234";
  std::vector<char> area(3 * 4096);
  char* page = area.data() + (4096 - reinterpret_cast<uintptr_t>(area.data()) % 4096);
  for (size_t n = 1; n <= base.size(); ++n) {
    const std::string name = base.substr(0, n);
    std::string changed = name;
    changed[n - 1] = '.';
    struct form {
      std::string end_name;
      bool closes_checked;
    };
    const form forms[] = {{name, true}, {name + " ", true}, {name + "x", false}, {name.substr(0, n - 1), false},
                          {changed, false}};
    for (const form& f : forms) {
      const std::string text = "<r><" + name + " a='1'>t</" + f.end_name + "></r>";
      for (bool checked : {false, true}) {
        for (size_t place = 4096 - text.size() - 12; place <= 4096; ++place) {
          char* at = page + place;
          memcpy(at, text.c_str(), text.size() + 1);
          xml_io doc(at);
          doc.check_end_tags(checked);
          xml_status status = doc.parse();
          std::string where = text + (checked ? " checked" : "") + " at " + std::to_string(place);
          if (checked && !f.closes_checked) {
            EXPECT_EQ(status, xml_status::END_TAG_MISMATCH) << where;
            EXPECT_EQ(doc.error_offset(), text.find("</") + 1) << where;
            continue;
          }
          ASSERT_EQ(status, xml_status::COMPLETE) << where;
          EXPECT_EQ(dump(doc), "E/6,-\"r\" T0,0\"\" E/3,0\"" + name + "\" N1,2\"a\" V1,2\"1\" T1,2\"t\" T0,0\"\"") << where;
        }
      }
    }
  }
}

// Texts compared a word at a time agree with strcmp wherever they lie,
// also in the last bytes of a page, where the compare goes bytewise.
TEST(XmlSameText, AgreesWithStrcmpAtEveryLengthAndPlace) {
  const std::string base = "SocketRecvResult_0123456789";
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t n = 0; n <= base.size(); ++n) {
    std::string a = base.substr(0, n);
    pairs.push_back({a, a});
    pairs.push_back({a, a + "x"});
    pairs.push_back({a + "x", a});
    for (size_t k = 0; k < n; ++k) {
      std::string b = a;
      b[k] = static_cast<char>(b[k] ^ 0x20);
      pairs.push_back({a, b});
    }
  }
  pairs.push_back({"a\xc3\xa9", "a\xc3\xa8"});
  // Two pages, so that a text may end in the last bytes of the first.
  std::vector<char> area(3 * 4096);
  char* page = area.data() + (4096 - reinterpret_cast<uintptr_t>(area.data()) % 4096);
  for (const auto& pair : pairs) {
    for (size_t place : {size_t(0), size_t(3), size_t(4096 - 30), size_t(4096 - 9), size_t(4096 - 5)}) {
      char* a = page + place;
      char* b = page + 4096 + 4096 - 1 - pair.second.size() - place % 7;
      memcpy(a, pair.first.c_str(), pair.first.size() + 1);
      memcpy(b, pair.second.c_str(), pair.second.size() + 1);
      EXPECT_EQ(xml_same_text(a, b), strcmp(a, b) == 0) << '"' << pair.first << "\" \"" << pair.second << "\" at " << place;
      EXPECT_EQ(xml_same_text(b, a), strcmp(a, b) == 0) << '"' << pair.second << "\" \"" << pair.first << "\" at " << place;
    }
  }
}

}  // namespace
