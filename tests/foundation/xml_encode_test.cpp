#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/xml_io.h"
#include "tests/support/text_doc.h"
#include "tests/support/trace_stub.h"

namespace {

// The unbounded encoder's output; the bounded one, with ample room, must
// write the same bytes (it takes another path for elements).
std::string encoded(const xml_io& doc, uint16_t node) {
  std::vector<char> out(1 << 16);
  char* end = out.data();
  doc.encode(node, &end);
  std::vector<char> bounded(1 << 16);
  char* bounded_end = bounded.data();
  EXPECT_TRUE(doc.encode(node, &bounded_end, bounded.data() + bounded.size()));
  EXPECT_EQ(std::string(bounded.data(), bounded_end), std::string(out.data(), end));
  return std::string(out.data(), end);
}

// Entry i as a word that compares across documents: kind, size, closed bit,
// text, and the parent as an offset from base (parents before base by name).
std::string entry(const xml_io& doc, uint16_t i, int base) {
  std::string s = std::to_string(doc.node_kind(i)) + "/" + std::to_string(doc.node_size(i));
  s += doc.is_closed(i) ? "c" : "o";
  uint16_t parent = doc.parent_of(i);
  if (parent == XML_NO_PARENT) {
    s += " top";
  } else if (static_cast<int>(parent) >= base) {
    s += " p+" + std::to_string(parent - base);
  } else {
    s += " p=" + std::string(doc.node_text(parent));
  }
  return s + " '" + std::string(doc.node_text(i), doc.node_length(i)) + "'";
}

TEST(XmlEncode, ParsedDocumentsComeOutCompact) {
  struct row {
    const char* text;
    const char* xml;
  };
  const row rows[] = {
      {"<a></a>", "<a></a>"},  // the empty text child keeps the end tag
      {"<a/>", "<a/>"},
      {"<a x='1' y=\"2\"/>", "<a x=\"1\" y=\"2\"/>"},
      {"<a x='1'></a>", "<a x=\"1\"></a>"},
      {"<a x='&quot;&amp;&#10;&#13;' y=\"it's &lt;\"/>", "<a x=\"&quot;&amp;&#xA;&#xD;\" y=\"it&apos;s &lt;\"/>"},
      // Character data goes out as written; CDATA text that would read
      // differently as character data stays a CDATA section.
      {"<a>x &lt; <![CDATA[1<2 & 3]]></a>", "<a>x &lt; <![CDATA[1<2 & 3]]></a>"},
      {"<a ='1' b='2'>t</a>", "<a b=\"2\">t</a>"},  // an empty name drops its attribute
      {"<s a='1'>\n  <b/>\n  <c d='2'/>\n</s>", "<s a=\"1\"><b/><c d=\"2\"/></s>"},
      {"<a><!-- c --></a>", "<a></a>"},
      {"<a> t </a>", "<a>t </a>"},
      {"<a>]]<b/>]]><![CDATA[]]]]>]]></a>", "<a>]]<b/>]]&gt;]]]]&gt;</a>"},
      // An '&' that begins no reference a document may hold reads as itself.
      {"<a>a & b</a>", "<a>a &amp; b</a>"},
      {"<a>&amp;&lt;&gt;&quot;&apos;&#65;&#x41;&#x1F600;&#0065;&#x9;</a>",
       "<a>&amp;&lt;&gt;&quot;&apos;&#65;&#x41;&#x1F600;&#0065;&#x9;</a>"},
      {"<a>&#1;&#xD800;&#xFFFE;&#x110000;&#99999999999;&#X41;&nbsp;&#;&#x;&amp&</a>",
       "<a>&amp;#1;&amp;#xD800;&amp;#xFFFE;&amp;#x110000;&amp;#99999999999;&amp;#X41;&amp;nbsp;&amp;#;&amp;#x;&amp;amp&amp;</a>"},
      // A name is written once: the first attribute of a name is the one read.
      {"<a x='1' y='2' x='3'/>", "<a x=\"1\" y=\"2\"/>"},
      {"<a ='1' _='2'/>", "<a _=\"2\"/>"},
      {"<a \xff='1' _xff_='2'/>", "<a _xff_=\"1\"/>"},  // two names written alike
  };
  for (const row& r : rows) {
    text_doc t(r.text);
    ASSERT_EQ(t.parse(), xml_status::COMPLETE) << r.text;
    EXPECT_EQ(encoded(*t.doc, 0), r.xml) << r.text;
  }
}

TEST(XmlEncode, DeeplyNestedElementsComeOutWhole) {
  std::string text;
  std::string xml;
  for (int level = 0; level < 40; ++level) {
    text += "<e" + std::to_string(level) + " a='" + std::to_string(level) + "'> ";
    xml += "<e" + std::to_string(level) + " a=\"" + std::to_string(level) + "\">";
  }
  text += "<leaf/>";
  xml += "<leaf/>";
  for (int level = 39; level >= 0; --level) {
    text += "</e" + std::to_string(level) + ">";
    xml += "</e" + std::to_string(level) + ">";
  }
  text_doc t(text);
  ASSERT_EQ(t.parse(), xml_status::COMPLETE);
  EXPECT_EQ(encoded(*t.doc, 0), xml);
}

TEST(XmlEncode, LongNamesComeOutWhole) {
  const std::string element(70, 'e');
  const std::string name(70, 'n');
  text_doc t("<" + element + " " + name + "='1' b='2'><" + element + "/></" + element + ">");
  ASSERT_EQ(t.parse(), xml_status::COMPLETE);
  EXPECT_EQ(encoded(*t.doc, 0),
            "<" + element + " " + name + "=\"1\" b=\"2\"><" + element + "/></" + element + ">");
}

// Whatever a script's texts and names hold, the output is XML that reads as
// the script did; scripts without such texts come out as before.
TEST(XmlEncode, CharacterDataReadsAsInTheScript) {
  struct row {
    const char* text;
    const char* xml;
  };
  const row rows[] = {
      {"<a><![CDATA[plain > text]]></a>", "<a>plain > text</a>"},  // reads the same unwrapped
      {"<a><![CDATA[a < b]]></a>", "<a><![CDATA[a < b]]></a>"},
      {"<a><![CDATA[a & b]]></a>", "<a><![CDATA[a & b]]></a>"},
      {"<a><![CDATA[&lt;]]></a>", "<a><![CDATA[&lt;]]></a>"},  // a reference in CDATA is text
      {"<a>&lt;<![CDATA[]]>&amp;</a>", "<a>&lt;&amp;</a>"},
      // "]]" and ">" from two sections, or a section and the text after it.
      {"<a><![CDATA[x]]]]><![CDATA[>y]]></a>", "<a>x]]&gt;y</a>"},
      {"<a><![CDATA[x]]]]>>y</a>", "<a>x]]&gt;y</a>"},
      {"<a><![CDATA[x]]]><![CDATA[]>y]]></a>", "<a>x]]&gt;y</a>"},
      {"<a><![CDATA[]]]><![CDATA[]]]><![CDATA[>]]></a>", "<a>]]&gt;</a>"},
      {"<a><![CDATA[x]]]]><b/>>y</a>", "<a>x]]<b/>>y</a>"},  // an element in between
      {"<a><![CDATA[x]]]]><![CDATA[><]]></a>", "<a>x]]<![CDATA[><]]></a>"},
      // A script that was not XML: "]]>" in character data, or across a comment.
      {"<a>x]]>y</a>", "<a>x]]&gt;y</a>"},
      {"<a>x]]<!-- c -->>y</a>", "<a>x]]&gt;y</a>"},
      {"<a>] ]> ]]]</a>", "<a>] ]> ]]]</a>"},
  };
  for (const row& r : rows) {
    text_doc t(r.text);
    ASSERT_EQ(t.parse(), xml_status::COMPLETE) << r.text;
    EXPECT_EQ(encoded(*t.doc, 0), r.xml) << r.text;
  }
}

TEST(XmlEncode, NamesThatAreNotXmlNamesAreWrittenAsNames) {
  struct row {
    const char* text;
    const char* xml;
  };
  const row rows[] = {
      {"<caf\xc3\xa9 n\xc2\xb7-1.x:y='v'/>", "<caf\xc3\xa9 n\xc2\xb7-1.x:y=\"v\"/>"},  // UTF-8 names stay
      {"<caf\xe9 n\xe9='\xe9'>t</caf\xe9>", "<caf_xe9_ n_xe9_=\"\xe9\">t</caf_xe9_>"},  // Latin-1 bytes
      {"<1a -b='1'/>", "<_x31_a _x2d_b=\"1\"/>"},                            // not a first character
      {"<a\xc3\x97" "b/>", "<a_xc3__x97_b/>"},                                // U+00D7 is no name character
      {"<a\xed\xa0\x80/>", "<a_xed__xa0__x80_/>"},                          // a surrogate
      {"<!x a&b='1' c;d='2'/>", "<_x21_x a_x26_b=\"1\" c_x3b_d=\"2\"/>"},
      {"<></>", "<_></_>"},
  };
  for (const row& r : rows) {
    text_doc t(r.text);
    ASSERT_EQ(t.parse(), xml_status::COMPLETE) << r.text;
    EXPECT_EQ(encoded(*t.doc, 0), r.xml) << r.text;
  }
}

TEST(XmlEncode, CdataTextStaysCdataTextThroughACopy) {
  text_doc t("<test><steps><s><![CDATA[a<b]]>c&amp;d<![CDATA[e]]]]><![CDATA[>]]></s><open>");
  ASSERT_EQ(t.parse(), xml_status::INCOMPLETE);
  uint16_t step = t.doc->child_element(t.doc->child_element(0, "steps"), "s");
  const std::string expected = "<s><![CDATA[a<b]]>c&amp;de]]&gt;</s>";
  ASSERT_EQ(encoded(*t.doc, step), expected);
  std::vector<char> scratch(256), back(256);
  xml_io moved(scratch.data());
  xml_io script(back.data());
  ASSERT_TRUE(t.doc->copy_subtree(step, moved, static_cast<uint32_t>(scratch.size())));
  ASSERT_TRUE(moved.copy_subtree(2, script, static_cast<uint32_t>(back.size())));
  EXPECT_EQ(encoded(moved, 2), expected);
  EXPECT_EQ(encoded(script, 2), expected);
}

TEST(XmlEncode, AnUnfinishedElementIsWrittenComplete) {
  text_doc t("<a k='v'><b>x");
  ASSERT_EQ(t.parse(), xml_status::INCOMPLETE);
  EXPECT_EQ(encoded(*t.doc, 0), "<a k=\"v\"><b/></a>");
}

class BuiltDocument : public ::testing::Test {
 protected:
  char obj[4] = "obj";
  char name[5] = "name";
  char x[2] = "x";
  char abcdef[7] = "abcdef";
  char less[6] = "a<b&c";
  xml_io doc{nullptr};
};

TEST_F(BuiltDocument, ElementWithOneAttributeIsFifteenBytes) {
  doc.add_node(XML_ELEMENT, XML_NONE, obj, 0);
  doc.add_node(XML_ATTR_NAME, 0, name, 0xffff);
  doc.add_node(XML_ATTR_VALUE, 0, x, 0xffff);
  char out[32];
  memset(out, 'Z', sizeof out);
  char* end = out;
  doc.encode(0, &end);
  ASSERT_EQ(end - out, 15);
  EXPECT_EQ(std::string(out, 15), "<obj name=\"x\"/>");
  EXPECT_EQ(out[15], 0);  // after an element, not counted
}

TEST_F(BuiltDocument, ValuesTextsAndNamesAsAdded) {
  doc.add_node(XML_ELEMENT, XML_NONE, obj, 0);
  doc.add_node(XML_ATTR_NAME, 0, name, 0xffff);
  doc.add_node(XML_ATTR_VALUE, 0, abcdef, 3);
  doc.add_node(XML_TEXT, 0, less, 0xffff);
  doc.add_node(XML_ATTR_NAME, 0, x, 0xffff);  // a name without a value
  // A text added by hand may hold what character data cannot.
  EXPECT_EQ(encoded(doc, 0), "<obj name=\"abc\" x=\"\">a&lt;b&amp;c</obj>");

  char out[16];
  memset(out, 'Z', sizeof out);
  char* end = out;
  doc.encode(2, &end);
  EXPECT_EQ(std::string(out, end), "\"abc\"");
  EXPECT_EQ(*end, 'Z');  // nothing follows a value
  end = out;
  doc.encode(3, &end);
  EXPECT_EQ(std::string(out, end), "a&lt;b&amp;c");
  EXPECT_EQ(*end, 'Z');
}

TEST(XmlEscape, EscapeTable) {
  struct row {
    std::string text;
    uint32_t n;
    std::string out;
  };
  const row rows[] = {
      {"plain", 5, "plain"},
      {"a\nb\rc", 5, "a&#xA;b&#xD;c"},
      {"\"&'<>", 5, "&quot;&amp;&apos;&lt;&gt;"},
      {"abcdef", 3, "abc"},
      {std::string("ab\0cd", 5), 5, "ab"},  // stops at the zero byte
      {"x", 0, ""},
      {"\"'\"", 3, "&quot;&apos;&quot;"},  // the most a byte can grow: six
      {"\t\x01\xff", 3, "\t\x01\xff"},
      // Longer texts, where runs go eight bytes at a time.
      {"0123456789abcdefghij", 20, "0123456789abcdefghij"},
      {"0123456789#abcdef>ghij\"", 23, "0123456789#abcdef&gt;ghij&quot;"},
      {"01234567\xc3\xa9" "abcdefgh&ijklmnop", 27, "01234567\xc3\xa9" "abcdefgh&amp;ijklmnop"},
      {std::string("0123456789abcdef\0ghijklmn", 25), 25, "0123456789abcdef"},
      {"abcdefgh<abcdefg'", 17, "abcdefgh&lt;abcdefg&apos;"},
  };
  for (const row& r : rows) {
    std::vector<char> out(6 * r.n + 1, 'Z');
    uint32_t written = xml_escape(r.text.c_str(), r.n, out.data());
    EXPECT_EQ(std::string(out.data(), written), r.out) << r.text;
    EXPECT_EQ(out[written], 'Z') << "no terminator: " << r.text;
  }
}

// A count beyond the text's zero byte stops at the zero byte and reads
// nothing after it: each text sits in a block of its own size, so a read
// past it is a heap overflow under AddressSanitizer.
TEST(XmlEscape, ACountBeyondTheTextReadsNoByteAfterItsEnd) {
  for (size_t length = 0; length <= 24; ++length) {
    std::unique_ptr<char[]> text(new char[length + 1]);
    memset(text.get(), 'a', length);
    text[length] = 0;
    std::vector<char> out(6 * 64 + 1);
    uint32_t written = xml_escape(text.get(), 64, out.data());
    EXPECT_EQ(std::string(out.data(), written), std::string(length, 'a')) << length;
  }
}

TEST(XmlEncode, BoundedEncodeNeverWritesAtOrBeyondEnd) {
  text_doc t("<r a='x&amp;y' b=\"&quot;\"><c>text</c><![CDATA[<>]]><d e='&#10;'/></r>");
  ASSERT_EQ(t.parse(), xml_status::COMPLETE);
  std::string full = encoded(*t.doc, 0);
  ASSERT_EQ(full, "<r a=\"x&amp;y\" b=\"&quot;\"><c>text</c><![CDATA[<>]]><d e=\"&#xA;\"/></r>");
  for (size_t capacity = 0; capacity <= full.size() + 1; ++capacity) {
    // An exact-size heap block, so that any write past it is caught.
    std::unique_ptr<char[]> out(new char[capacity]);
    char* position = out.get();
    bool fitted = t.doc->encode(0, &position, out.get() + capacity);
    // The zero byte after the element must fit too.
    ASSERT_EQ(fitted, capacity >= full.size() + 1) << capacity;
    if (fitted) {
      EXPECT_EQ(std::string(out.get(), position), full);
      EXPECT_EQ(out[full.size()], 0);
    } else {
      EXPECT_EQ(position, out.get()) << capacity;
    }
  }
  // A text or a value needs no room for a zero byte.
  uint16_t value = 2;
  std::unique_ptr<char[]> out(new char[13]);
  char* position = out.get();
  EXPECT_TRUE(t.doc->encode(value, &position, out.get() + 13));
  EXPECT_EQ(std::string(out.get(), position), "\"x&amp;y\"");
}

// The flag lets a reader that must vet the output skip text that needs no
// vetting: only ASCII without controls (tab, line feed, carriage return
// aside) counts as plain, in names, values, character data and CDATA alike.
TEST(XmlEncode, PlainTellsWhetherTheOutputIsAsciiWithoutControls) {
  const std::string many(100, 'x');
  struct row {
    std::string text;
    bool plain;
  };
  const row rows[] = {
      {"<r a='x'>text<c/>\x7f</r>", true},
      {"<r a='&#10;&#13;&amp;'>\ttab\r\n</r>", true},
      {"<r a='&#1;'/>", false},
      {"<r>caf\xc3\xa9</r>", false},
      {"<r>\x01</r>", false},
      {"<r><![CDATA[< \xff]]></r>", false},
      {"<r><![CDATA[plain]]></r>", true},
      {"<r\xc3\xa9/>", false},
      {"<r a\xff='1'/>", false},
      {"<r>" + many + "</r>", true},
      {"<r>" + many + "\x1f" + many + "</r>", false},
      {"<r a='" + many + "\x80'/>", false},
  };
  for (const row& r : rows) {
    text_doc t(r.text);
    ASSERT_EQ(t.parse(), xml_status::COMPLETE) << r.text;
    std::vector<char> out(1024);
    char* position = out.data();
    bool plain = !r.plain;
    ASSERT_TRUE(t.doc->encode(0, &position, out.data() + out.size(), &plain)) << r.text;
    EXPECT_EQ(plain, r.plain) << r.text;
  }
}

TEST(XmlEncode, LongTextsAreEncodedAndCopiedWhole) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data += "4f";
  std::string value(4100, 'v');
  std::string text = "<step v='" + value + "&lt;'><data>" + data + "</data><t><![CDATA[" + data + "]]></t></step>";
  text_doc t(text);
  ASSERT_EQ(t.parse(), xml_status::COMPLETE);
  std::string expected = "<step v=\"" + value + "&lt;\"><data>" + data + "</data><t>" + data + "</t></step>";
  EXPECT_EQ(encoded(*t.doc, 0), expected);

  std::vector<char> scratch(text.size() + 1);
  xml_io copy(scratch.data());
  ASSERT_TRUE(t.doc->copy_subtree(0, copy, static_cast<uint32_t>(scratch.size())));
  EXPECT_EQ(copy.node_count(), t.doc->node_count());
  for (uint16_t i = 0; i < copy.node_count(); ++i) EXPECT_EQ(copy.node_length(i), t.doc->node_length(i)) << i;
  EXPECT_EQ(encoded(copy, 0), expected);
}

const char SCRIPT[] =
    "<?xml version='1.0'?>\n"
    "<test build='123018'>\n"
    " <steps at='1'>\n"
    "  <exe obj='TestWebsocketClient'>start</exe>\n"
    "  <chk obj=\"sock\"><Send len='12'><data hex='48656c6c6f'/> more &amp; <![CDATA[x<y]]></Send></chk>\n"
    "  <exe obj='u'><Connect uri=\"ws://h/&quot;p&quot;\"/></exe>\n"
    "  <!-- between -->\n"
    "  <chk obj='r'><GetRandom n='4'>0102</GetRandom></chk>\n"
    " </steps>\n"
    "</test>\n";

struct script_parse {
  std::string text = SCRIPT;
  text_doc whole{text};
  script_parse() { EXPECT_EQ(whole.parse(), xml_status::COMPLETE); }
};

// The entries of dest from dest_from on against those of whole from
// whole_from on; closed_before lists the entries already closed in the
// source when it was copied, whose copies lack the flag.
void expect_continues_as_whole(const xml_io& whole, uint16_t whole_from, const xml_io& dest, uint16_t dest_from,
                               const std::vector<bool>& closed_before) {
  expect_sizes_consistent(dest);
  ASSERT_EQ(dest.node_count() - dest_from, whole.node_count() - whole_from);
  for (uint16_t k = 0; whole_from + k < whole.node_count(); ++k) {
    uint16_t w = whole_from + k;
    uint16_t d = dest_from + k;
    std::string expected = entry(whole, w, whole_from);
    if (w < closed_before.size() && closed_before[w]) {
      EXPECT_FALSE(dest.is_closed(d)) << "entry " << w;
      expected[expected.find('c')] = 'o';
    }
    EXPECT_EQ(entry(dest, d, dest_from), expected) << "entry " << w;
  }
}

TEST(CopySubtree, AnOpenStepMovesWithThePendingTextAndParsesOn) {
  script_parse s;
  size_t step_start = s.text.find("<chk obj=\"sock\"");
  size_t step_end = s.text.find("</chk>", step_start) + 5;
  // From the first split that holds the step's element to the one before its end.
  for (size_t split = step_start + 5; split <= step_end; ++split) {
    SCOPED_TRACE("split " + std::to_string(split));
    text_doc source(s.text.substr(0, split));
    ASSERT_EQ(source.parse(), xml_status::INCOMPLETE);
    uint16_t steps = source.doc->child_element(0, "steps");
    uint16_t step = XML_NONE;
    for (uint16_t e = source.doc->first_child(XML_ELEMENT, steps); e != XML_NONE;
         e = source.doc->next_sibling(XML_ELEMENT, steps, e))
      step = e;
    ASSERT_NE(step, XML_NONE);
    ASSERT_FALSE(source.doc->is_closed(step));
    std::vector<bool> closed_before;
    for (uint16_t i = 0; i < source.doc->node_count(); ++i) closed_before.push_back(source.doc->is_closed(i));

    std::vector<char> scratch(s.text.size() + 1);
    xml_io moved(scratch.data());
    ASSERT_TRUE(source.doc->copy_subtree(step, moved, static_cast<uint32_t>(scratch.size())));
    EXPECT_STREQ(moved.node_text(0), "test");
    EXPECT_STREQ(moved.node_text(1), "steps");
    EXPECT_EQ(moved.node_count(), 2 + 1 + source.doc->node_size(step));
    EXPECT_EQ(moved.open_element(), source.doc->open_element() - step + 2);
    EXPECT_EQ(moved.parser_state(), source.doc->parser_state());
    EXPECT_EQ(std::string(moved.resume_point(), moved.scan_end()), std::string(source.doc->resume_point()));

    // As the script reader does it: into a scratch document and back to the
    // start of the script's own buffer, then read on there.
    std::vector<char> script_buffer(s.text.size() + 1);
    xml_io script(script_buffer.data());
    ASSERT_TRUE(moved.copy_subtree(2, script, static_cast<uint32_t>(script_buffer.size())));
    ASSERT_EQ(parse_on(script, s.text.substr(split)), xml_status::COMPLETE);
    expect_continues_as_whole(*s.whole.doc, step, script, 2, closed_before);

    ASSERT_EQ(parse_on(moved, s.text.substr(split)), xml_status::COMPLETE);
    expect_continues_as_whole(*s.whole.doc, step, moved, 2, closed_before);
  }
}

TEST(CopySubtree, AClosedStepBelowAnOpenElementContinuesBesideIt) {
  script_parse s;
  size_t split = s.text.find("</exe>") + 6;
  text_doc source(s.text.substr(0, split));
  ASSERT_EQ(source.parse(), xml_status::INCOMPLETE);
  uint16_t steps = source.doc->child_element(0, "steps");
  uint16_t step = source.doc->child_element(steps, "exe");
  ASSERT_TRUE(source.doc->is_closed(step));
  ASSERT_EQ(source.doc->open_element(), steps);
  std::vector<char> scratch(s.text.size() + 1);
  xml_io moved(scratch.data());
  ASSERT_TRUE(source.doc->copy_subtree(step, moved));
  EXPECT_EQ(moved.open_element(), 1);
  ASSERT_EQ(parse_on(moved, s.text.substr(split)), xml_status::COMPLETE);
  std::vector<bool> closed_before(source.doc->node_count());
  for (uint16_t i = 0; i < closed_before.size(); ++i) closed_before[i] = source.doc->is_closed(i);
  expect_continues_as_whole(*s.whole.doc, step, moved, 2, closed_before);
}

TEST(CopySubtree, RefusesADestinationTooSmallWithoutWritingPastIt) {
  script_parse s;
  size_t split = s.text.find("<![CDATA[") + 3;
  text_doc source(s.text.substr(0, split));
  ASSERT_EQ(source.parse(), xml_status::INCOMPLETE);
  uint16_t step = source.doc->child_element(source.doc->child_element(0, "steps"), "chk");
  // Names, values and texts each with a zero byte, then the pending text and its zero byte.
  uint32_t needed = 0;
  for (uint16_t a = step; a != XML_NO_PARENT; a = source.doc->parent_of(a)) needed += source.doc->node_length(a) + 1;
  for (uint16_t i = step + 1; i <= step + source.doc->node_size(step); ++i) needed += source.doc->node_length(i) + 1;
  needed += static_cast<uint32_t>(strlen(source.doc->resume_point())) + 1;
  for (uint32_t capacity = 0; capacity <= needed + 1; ++capacity) {
    std::unique_ptr<char[]> buffer(new char[capacity + 1]);
    xml_io dest(buffer.get());
    bool copied = source.doc->copy_subtree(step, dest, capacity);
    ASSERT_EQ(copied, capacity >= needed) << capacity;
    if (!copied) {
      EXPECT_EQ(dest.node_count(), 0) << capacity;
    }
  }
  xml_io dest(nullptr);
  EXPECT_FALSE(source.doc->copy_subtree(step + 2, dest));  // not an element
  EXPECT_FALSE(source.doc->copy_subtree(source.doc->node_count(), dest));
}

TEST(CopyPath, StepsContinueFromATextThatEndedBetweenTwoSteps) {
  script_parse s;
  size_t from = s.text.find("</exe>") + 6;
  size_t to = s.text.find("</steps>");
  int copied_splits = 0;
  for (size_t split = from; split <= to; ++split) {
    SCOPED_TRACE("split " + std::to_string(split));
    text_doc source(s.text.substr(0, split));
    ASSERT_EQ(source.parse(), xml_status::INCOMPLETE);
    uint16_t steps = source.doc->child_element(0, "steps");
    std::vector<char> scratch(s.text.size() + 1);
    xml_io rest(scratch.data());
    if (source.doc->open_element() != steps) {
      // Inside a step's start tag: the step is open, not steps.
      EXPECT_FALSE(source.doc->copy_path(steps, rest));
      EXPECT_EQ(rest.node_count(), 0);
      continue;
    }
    ++copied_splits;
    ASSERT_TRUE(source.doc->copy_path(steps, rest, static_cast<uint32_t>(scratch.size())));
    ASSERT_EQ(rest.node_count(), 2);
    EXPECT_EQ(rest.open_element(), 1);
    ASSERT_EQ(parse_on(rest, s.text.substr(split)), xml_status::COMPLETE);
    expect_continues_as_whole(*s.whole.doc, source.doc->node_count(), rest, 2, {});
  }
  EXPECT_GT(copied_splits, 0);
}

TEST(CopyPath, NeedsRoomForTheNamesAndThePendingText) {
  text_doc source("<test><steps> <ex");
  ASSERT_EQ(source.parse(), xml_status::INCOMPLETE);
  uint16_t steps = source.doc->child_element(0, "steps");
  char buffer[64];
  xml_io dest(buffer);
  // "test", "steps" and the pending "ex" after the '<', each with a zero byte.
  EXPECT_FALSE(source.doc->copy_path(steps, dest, 13));
  ASSERT_TRUE(source.doc->copy_path(steps, dest, 14));
  EXPECT_EQ(std::string(dest.resume_point(), dest.scan_end()), "ex");
  EXPECT_EQ(dest.parser_state(), xml_io::MARKUP);
  EXPECT_EQ(parse_on(dest, " n='1'/></steps></test>"), xml_status::COMPLETE);
  EXPECT_EQ(encoded(dest, 0), "<test><steps><ex n=\"1\"/></steps></test>");
}

}  // namespace
