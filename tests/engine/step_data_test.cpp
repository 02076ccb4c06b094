/*
 * Checks how a script's data element is turned into bytes and how bytes are turned back into such
 * an element. Most cases parse a small XML text into a document, decode its outermost element with
 * step_data or decode_data, and compare the bytes with an expected value built by the small
 * helpers here. Decoding reports cuts and odd input as debug entries through the global
 * current_engine, so a recording_engine must be installed there before a decode, and its entries
 * are checked along with the bytes. Guard bytes behind the output buffers reveal writes past the
 * limit.
 */
#include "engine/step_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/codecs.h"
#include "foundation/digests.h"
#include "foundation/xml_io.h"
#include "engine/engine_api.h"

namespace {

// Collects the debug entries that step data decoding writes.
class recording_engine : public test {
 public:
  void run() override {}
  void add_script(const char*) override {}
  void finish() override {}
  uint16_t next_check(const char*) override { return XML_NONE; }
  void hold() override {}
  xml_io* script_doc() override { return nullptr; }
  // The function must not return, so it throws; an unexpected engine error then surfaces as a
  // failed test.
  [[noreturn]] void error(const char* cause) override { throw std::runtime_error(cause); }
  void add_object(const char*) override {}
  // The text is copied by its length, so an entry stays valid after the caller's buffer is gone.
  void debug_write(const char* text, uint32_t length) override { entries.emplace_back(text, length); }

  std::vector<std::string> entries;
};

// A parsed document over its own copy of the text; node is its outermost element.
struct document {
  // The parser gets a raw pointer to the characters, so the zero byte that ends them has to be
  // appended first; pushing it later could move the buffer. The node is looked up whatever the
  // parse returned, so tests check status before relying on it.
  explicit document(const std::string& xml) : text(xml.begin(), xml.end()) {
    text.push_back(0);
    doc = std::make_unique<xml_io>(text.data());
    status = doc->parse();
    node = doc->first_child(XML_ELEMENT, XML_NONE);
  }
  // Declared before doc, so it is destroyed after the parser that was given a pointer into it.
  std::vector<char> text;
  std::unique_ptr<xml_io> doc;
  xml_status status;
  uint16_t node;
};

std::string lower_hex(const std::string& raw) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // The unsigned type matters: with a signed char, 0xff would be -1 and index in front of the
  // digits. As it is, 0xab gives 10 and 11, so "ab".
  for (unsigned char c : raw) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// Takes two digits at a time and ignores an unpaired last one. Testing both characters before the
// step of two keeps the index from passing the terminator.
std::string unhex(const char* text) {
  std::string raw;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) raw += char(std::stoi(std::string(text + i, 2), nullptr, 16));
  return raw;
}

// The pointer is borrowed from the string and holds only while that string lives unchanged.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Uses the same digest code that the program links, so cases built on it check which bytes are
// hashed and in what form. The published values below check the digest itself.
std::string md5_of(const std::string& data) {
  uint8_t d[16];
  md5_context c;
  md5_init(&c);
  md5_update(&c, u8(data), unsigned(data.size()));
  md5_final(d, &c);
  return std::string(reinterpret_cast<char*>(d), 16);
}

std::string sha1_of(const std::string& data) {
  uint8_t d[20];
  sha1_context c;
  sha1_init(&c);
  sha1_update(&c, u8(data), unsigned(data.size()));
  sha1_final(d, &c);
  return std::string(reinterpret_cast<char*>(d), 20);
}

// Sets up a fresh state per call, so the key stream starts over each time, as the table expects of
// separate rc4 elements.
std::string rc4_of(const std::string& key, const std::string& data) {
  rc4_state state;
  rc4_set_key(&state, unsigned(key.size()), u8(key));
  std::string out(data.size(), '\0');
  rc4_crypt(&state, unsigned(data.size()), u8(data), reinterpret_cast<uint8_t*>(&out[0]));
  return out;
}

std::string base64_of(const std::string& data) {
  // Leaves room for the padded output: 3 bytes need 4 characters and get 8, 999 bytes need 1332
  // and get 1336. The returned count, not the buffer size, then gives the length of the string.
  std::vector<char> out(4 * (data.size() + 2) / 3 + 2);
  int n = base64_encode(u8(data), int(data.size()), out.data());
  return std::string(out.data(), size_t(n));
}

std::string repeat(const std::string& s, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += s;
  return out;
}

// Repeats s and stops in the middle of a copy if need be: "ab" to length 5 gives "ababa". s must
// not be empty unless length is 0, because of the remainder.
std::string cycle(const std::string& s, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) out += s[i % s.size()];
  return out;
}

struct step_case {
  const char* what;
  std::string xml;         // empty: the node index XML_NONE
  // Compared over its full length, so zero bytes inside it count.
  std::string expected;    // the delivered bytes
  // Null demands that no entry at all was written, not merely that none matters.
  const char* debug;       // a fragment of the one debug entry expected, or none
};

const std::string MD5_ABC = unhex("900150983cd24fb0d6963f7d28e17f72");   // RFC 1321 A.5
const std::string SHA1_ABC = unhex("a9993e364706816aba3e25717850c26c9cd0d89d");  // FIPS 180-4 example
const std::string SHA256_ABC = unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
// RC4 keeps the length, so the 9 bytes of data give 9 bytes here, or 18 digits where text mode is
// expected.
const std::string RC4_KEY_PLAINTEXT = unhex("bbf316e8d940af0ad3");  // key "Key", data "Plaintext"

// The rows state the decoding rules. A non-empty literal wins over type and content; otherwise
// type selects text or hex, and without a known type nothing is delivered. Digests and rc4 give
// lowercase hexadecimal digits in text mode and raw bytes in hex mode, while base64encode and
// urlencode give the same characters in both. An operation's own type governs how its content is
// read, not the form of its result.
std::vector<step_case> cases() {
  // Built from a count and a character, because a string made from the literal "\0" would be
  // empty.
  const std::string nul(1, '\0');
  // Without a type the operation sits in text mode, so 1000 padded bytes become 2000 digits, and
  // 101 of them make 202000, just over the 200000 limit.
  std::string many_rc4;  // 101 blocks of 2000 hexadecimal characters: beyond the work area
  for (int i = 0; i < 101; ++i) many_rc4 += "<rc4 pwd=\"k\" padding=\"1000\"/>";
  // The blocks are all alike, since the key stream restarts for each element. The 8192 delivered
  // characters are therefore four whole blocks and the first 192 characters of a fifth.
  std::string many_rc4_expected = lower_hex(rc4_of("k", std::string(1000, '\0')));
  // Limits are tested from both sides: len 199999 counts while 200000 is ignored, and 999
  // characters plus a dropped line break still fit an encoding that cuts 1000. An '&' runs to the
  // next ';' and, if what lies between is no known reference, leaves just the '&'. So
  // "&x...&z...;q&lt;" becomes "&q<": the second '&' is swallowed with the rest, and decoding
  // resumes at the q.
  return {
      {"literal repeated to len", R"(<data data="ab" len="5"/>)", "ababa", nullptr},
      {"len in hexadecimal", R"(<data data="ab" len="0x10"/>)", cycle("ab", 16), nullptr},
      {"len in octal", R"(<data data="abc" len="010"/>)", cycle("abc", 8), nullptr},
      {"len 0 takes the literal once", R"(<data data="ab" len="0"/>)", "ab", nullptr},
      {"negative len", R"(<data data="ab" len="-3"/>)", "ab", nullptr},
      {"len 200000 is out of range", R"(<data data="ab" len="200000"/>)", "ab", nullptr},
      {"no len", R"(<data data="ab"/>)", "ab", nullptr},
      {"len beyond what is delivered", R"(<data data="abc" len="199999"/>)", cycle("abc", 8192),
       "step data cut to 8192 of 199999 bytes"},
      {"literal wins over type and content", R"(<data data="x" type="hex">01</data>)", "x", nullptr},
      {"hex with blanks and line breaks", "<data data=\"\" type=\"hex\">01 02\n 0a</data>", "\x01\x02\x0a", nullptr},
      {"hex with other separators", "<data type=\"hex\">0a:0B-0c,zz\t1</data>", "\x0a\x0b\x0c", nullptr},
      {"hex with bytes above 0x7f between pairs", "<data type=\"hex\">0a\xc3\xa9" "0b\xff" "0c</data>", "\x0a\x0b\x0c",
       nullptr},
      {"hex odd digit before the end", R"(<data type="hex">abc</data>)", "\xab", nullptr},
      {"line break and indentation dropped", "<data type=\"text\">hello\n    </data>", "hello", nullptr},
      {"trailing blanks kept", "<data type=\"text\">hello  </data>", "hello  ", nullptr},
      {"two line breaks lose the last", "<data type=\"text\">hello\n\n  </data>", "hello\n", nullptr},
      {"CR LF dropped", "<data type=\"text\">hello\r\n  </data>", "hello", nullptr},
      {"only blanks count as indentation", "<data type=\"text\">hello\n\t</data>", "hello\n\t", nullptr},
      {"inner line breaks kept", "<data type=\"text\">a\nb\r\nc\n  </data>", "a\nb\r\nc", nullptr},
      {"references in text", R"(<data type="text">&lt;</data>)", "<", nullptr},
      {"references of every kind", R"(<data type="text">a&amp;b&#65;&#x42;&quot;</data>)", "a&bAB\"", nullptr},
      {"z inside text", R"(<data type="text">ab<z/>cd</data>)", "ab" + nul + "cd", nullptr},
      {"z inside hex", R"(<data type="hex">01<z/>02</data>)", "\x01" + nul + "\x02", nullptr},
      {"control elements", R"(<data type="text"><s/><crlf/><cr/><lf/></data>)", " \r\n\r\n", nullptr},
      {"unknown element adds nothing", R"(<data type="text">a<foo>x</foo>b</data>)", "ab",
       "step data: unknown element <foo> adds nothing"},
      {"unknown element inside an operation", R"(<data type="hex"><md5><sha-1>abc</sha-1></md5></data>)",
       md5_of(""), "unknown element <sha-1>"},
      {"element names are case-sensitive", R"(<data type="text">a<CRLF/>b</data>)", "ab", "unknown element <CRLF>"},
      {"md5 in text mode", R"(<data type="text"><md5>abc</md5></data>)", lower_hex(MD5_ABC), nullptr},
      {"md5 in hex mode", R"(<data type="hex"><md5>abc</md5></data>)", MD5_ABC, nullptr},
      {"md5 of hex content", R"(<data type="text"><md5 type="hex">616263</md5></data>)", lower_hex(MD5_ABC),
       nullptr},
      {"sha1 in text mode", R"(<data type="text"><sha1>abc</sha1></data>)", lower_hex(SHA1_ABC), nullptr},
      {"sha1 in hex mode", R"(<data type="hex">ff<sha1>abc</sha1>ff</data>)", "\xff" + SHA1_ABC + "\xff", nullptr},
      {"sha256 in text mode", R"(<data type="text"><sha256>abc</sha256></data>)", lower_hex(SHA256_ABC), nullptr},
      {"sha256 in hex mode", R"(<data type="hex"><sha256>abc</sha256></data>)", SHA256_ABC, nullptr},
      {"base64encode in text mode", R"(<data type="text"><base64encode>abc</base64encode></data>)", "YWJj",
       nullptr},
      {"base64encode in hex mode", R"(<data type="hex"><base64encode>abc</base64encode></data>)", "YWJj", nullptr},
      {"urlencode in text mode", R"(<data type="text"><urlencode>a b&amp;c</urlencode></data>)", "a+b%26c",
       nullptr},
      {"urlencode in hex mode", R"(<data type="hex"><urlencode type="hex">612062</urlencode></data>)", "a+b",
       nullptr},
      {"rc4 with pwd in text mode", R"(<data type="text"><rc4 pwd="Key">Plaintext</rc4></data>)",
       lower_hex(RC4_KEY_PLAINTEXT), nullptr},
      {"rc4 with pwd in hex mode", R"(<data type="hex"><rc4 pwd="Key">Plaintext</rc4></data>)", RC4_KEY_PLAINTEXT,
       nullptr},
      {"rc4 with hex key", R"(<data type="hex"><rc4 key="4b6579">Plaintext</rc4></data>)", RC4_KEY_PLAINTEXT,
       nullptr},
      {"rc4 key: unpaired last digit dropped", R"(<data type="hex"><rc4 key="4b65793">Plaintext</rc4></data>)",
       RC4_KEY_PLAINTEXT, nullptr},
      {"rc4 pwd padded with NUL bytes", R"(<data type="hex"><rc4 pwd="K" pwd-padding="4">abc</rc4></data>)",
       rc4_of(std::string("K\0\0\0", 4), "abc"), nullptr},
      {"rc4 pwd longer than its padding", R"(<data type="hex"><rc4 pwd="Key" pwd-padding="2">abc</rc4></data>)",
       rc4_of("Key", "abc"), nullptr},
      {"rc4 data padded to 8 NUL bytes", R"(<data type="hex"><rc4 pwd="Key" padding="8"></rc4></data>)",
       rc4_of("Key", std::string(8, '\0')), nullptr},
      {"rc4 padding shorter than the data", R"(<data type="hex"><rc4 pwd="Key" padding="0x2">abc</rc4></data>)",
       rc4_of("Key", "abc"), nullptr},
      {"rc4 without key", R"(<data type="hex"><rc4>abc</rc4></data>)", rc4_of(nul, "abc"),
       "rc4 without key bytes"},
      {"rc4 with empty pwd and padding", R"(<data type="hex"><rc4 pwd="" pwd-padding="3">abc</rc4></data>)",
       rc4_of(std::string(3, '\0'), "abc"), nullptr},
      {"rc4 key beyond 128 bytes", "<data type=\"hex\"><rc4 key=\"" + repeat("a5", 130) + "\">abc</rc4></data>",
       rc4_of(repeat("\xa5", 128), "abc"), "rc4 \"key\" cut to 128 bytes"},
      {"rc4 pwd beyond 128 bytes", "<data type=\"hex\"><rc4 pwd=\"" + repeat("p", 130) + "\">abc</rc4></data>",
       rc4_of(repeat("p", 128), "abc"), "rc4 \"pwd\" cut to 128 bytes"},
      {"rc4 pwd-padding beyond 128", R"(<data type="hex"><rc4 pwd="K" pwd-padding="500">abc</rc4></data>)",
       rc4_of("K" + std::string(127, '\0'), "abc"), "rc4 \"pwd-padding\" 500 cut to 128"},
      {"rc4 padding beyond 1000", R"(<data type="hex"><rc4 pwd="Key" padding="5000">ab</rc4></data>)",
       rc4_of("Key", "ab" + std::string(998, '\0')), "rc4 \"padding\" 5000 cut to 1000"},
      {"nested operations", R"(<data type="text"><sha1><base64encode>abc</base64encode></sha1></data>)",
       lower_hex(sha1_of("YWJj")), nullptr},
      {"nested with their own modes",
       R"(<data type="text"><md5 type="hex"><rc4 pwd="Key">Plaintext</rc4></md5></data>)",
       lower_hex(md5_of(RC4_KEY_PLAINTEXT)), nullptr},
      {"nested text result inside an encoding",
       R"(<data type="hex"><base64encode><md5>abc</md5></base64encode></data>)", base64_of(lower_hex(MD5_ABC)),
       nullptr},
      {"operation content cut at 1000 bytes", "<data type=\"text\"><md5>" + repeat("a", 1001) + "</md5></data>",
       lower_hex(md5_of(repeat("a", 1000))), "content of <md5> cut to 1000 bytes"},
      {"encoding content cut at 999 bytes",
       "<data type=\"text\"><base64encode>" + repeat("b", 1000) + "</base64encode></data>",
       base64_of(repeat("b", 999)), "content of <base64encode> cut to 999 bytes"},
      {"content that fits once its line break is dropped",
       "<data type=\"text\"><base64encode>" + repeat("c", 999) + "\n    </base64encode></data>",
       base64_of(repeat("c", 999)), nullptr},
      {"references across the pieces of a long text",
       "<data type=\"text\"><md5>x" + repeat("&lt;", 400) + "</md5></data>", lower_hex(md5_of("x" + repeat("<", 400))),
       nullptr},
      // Content at least as long as its area is decoded in pieces; a
      // reference runs from its '&' to the next ';' however far that is.
      {"a reference longer than a piece", "<data type=\"text\"><md5>x&#" + repeat("0", 2000) + "65;y</md5></data>",
       lower_hex(md5_of("xAy")), nullptr},
      {"a long hexadecimal reference", "<data type=\"hex\"><sha1>&#x" + repeat("0", 1500) + "3c;</sha1></data>",
       sha1_of("<"), nullptr},
      {"a lone '&' swallows up to a ';' beyond the piece",
       "<data type=\"text\"><md5>a&" + repeat("b", 1500) + ";c</md5></data>", lower_hex(md5_of("a&c")), nullptr},
      {"a reference open across a later '&'",
       "<data type=\"text\"><md5>&x" + repeat("y", 600) + "&z" + repeat("w", 600) + ";q&lt;</md5></data>",
       lower_hex(md5_of("&q<")), nullptr},
      {"text beyond what is delivered", "<data type=\"text\">" + repeat("t", 9000) + "</data>", repeat("t", 8192),
       "step data cut to 8192 of 9000 bytes"},
      {"beyond the 200000-byte work area", "<data type=\"text\">" + many_rc4 + "</data>",
       cycle(many_rc4_expected, 8192), "step data cut to 8192 of more than 200000 bytes"},
      {"unknown type", R"(<data type="bin">01</data>)", "", nullptr},
      {"no type and no literal", R"(<data>01</data>)", "", nullptr},
      {"empty literal and no type", R"(<data data="">01</data>)", "", nullptr},
      {"XML_NONE", "", "", nullptr},
  };
}

class StepData : public ::testing::Test {
 protected:
  // Decoding finds the engine through this global, which is how the entries end up in this
  // fixture's recorder.
  void SetUp() override { current_engine = &engine; }
  // The engine is a member and dies with the fixture, so the global must not keep pointing at it.
  void TearDown() override { current_engine = nullptr; }
  recording_engine engine;
};

TEST_F(StepData, Table) {
  for (const step_case& c : cases()) {
    // One engine serves the whole table; without this, an entry from an earlier row would be
    // counted against the next.
    engine.entries.clear();
    // The extra 16 bytes hold a known pattern, so that a write past the limit lands inside the
    // vector and can be seen.
    std::vector<uint8_t> out(STEP_DATA_MAX + 16, 0xee);
    uint32_t n;
    if (c.xml.empty()) {
      // step_data takes a document by reference even when there is no node to decode, so this row
      // lends it one whose content plays no part.
      document none("<data/>");
      n = step_data(*none.doc, XML_NONE, out.data());
    } else {
      document d(c.xml);
      // Stops the table here, because the node of a document that did not parse would make the
      // comparison below meaningless.
      ASSERT_EQ(d.status, xml_status::COMPLETE) << c.what;
      n = step_data(*d.doc, d.node, out.data());
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), n), c.expected) << c.what;
    // Looks at the first byte past the limit, the one that an overrun by a single byte would
    // change.
    EXPECT_EQ(out[STEP_DATA_MAX], 0xee) << c.what << ": written beyond STEP_DATA_MAX";
    if (c.debug == nullptr) {
      // The message is evaluated only on failure, when entries is not empty, so front() has an
      // element to return.
      EXPECT_TRUE(engine.entries.empty()) << c.what << ": " << engine.entries.front();
    } else {
      // Must be fatal, since the next line reads entries[0].
      ASSERT_EQ(engine.entries.size(), 1u) << c.what;
      EXPECT_NE(engine.entries[0].find(c.debug), std::string::npos) << c.what << ": " << engine.entries[0];
    }
  }
}

// decode_data never writes beyond its capacity and says when it cut.
TEST_F(StepData, DecodeDataKeepsToItsCapacity) {
  struct capacity_case {
    std::string xml;
    // Handed straight to decode_data, which is why the d elements carry no type.
    bool hex_mode;
    uint32_t capacity;
    std::string expected;
    // True when bytes were left out; one debug entry is then expected, and none otherwise.
    bool cut;
  };
  // A cut is judged by bytes that would really have been delivered. With room for 2, "01 02 03" is
  // cut, but "01 02 0" is not, as its last digit makes no byte. "hello" fits in 5 because the line
  // break and indentation after it are dropped. With room for 3, "ab" and crlf deliver the CR and
  // lose the LF. A reference of over 2000 characters still takes one byte, so "A", "b" and "c" fit
  // exactly.
  const capacity_case capacity_cases[] = {
      {"<d>hello</d>", false, 3, "hel", true},
      {"<d>hello</d>", false, 5, "hello", false},
      {"<d>hello\n  </d>", false, 5, "hello", false},
      {"<d>&lt;&lt;&lt;&lt;</d>", false, 2, "<<", true},
      {"<d>01 02 03</d>", true, 2, "\x01\x02", true},
      {"<d>01 02 0</d>", true, 2, "\x01\x02", false},
      {"<d><md5>abc</md5></d>", false, 10, lower_hex(MD5_ABC).substr(0, 10), true},
      {"<d>ab<crlf/></d>", false, 3, "ab\r", true},
      {"<d>&#" + std::string(2000, '0') + "65;bc</d>", false, 3, "Abc", false},
      {"<d>&#" + std::string(2000, '0') + "65;bcd</d>", false, 3, "Abc", true},
  };
  for (const auto& c : capacity_cases) {
    engine.entries.clear();
    document d(c.xml);
    std::vector<uint8_t> out(c.capacity + 8, 0xee);
    uint32_t n = decode_data(*d.doc, d.node, c.hex_mode, out.data(), c.capacity);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), n), c.expected) << c.xml;
    // Checks all 8 guard bytes, and stops at the first one changed rather than reporting the rest.
    for (size_t i = c.capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xee) << c.xml << " byte " << i;
    EXPECT_EQ(engine.entries.size(), c.cut ? 1u : 0u) << c.xml;
  }
}

// The document is only read: decoding twice gives the same bytes, and the
// script's text keeps its references.
TEST_F(StepData, ScriptTextIsNotChanged) {
  document d(R"(<data type="text">a&amp;b<md5>x&lt;</md5></data>)");
  // Taken before any decoding, to compare with the text that the parser was given. Resolving
  // references in place would shorten "&amp;" there and alter what a second decode reads.
  std::vector<char> before = d.text;
  uint8_t first[STEP_DATA_MAX], second[STEP_DATA_MAX];
  uint32_t n1 = step_data(*d.doc, d.node, first);
  uint32_t n2 = step_data(*d.doc, d.node, second);
  // Three bytes for "a&b" and 32 digits for the md5 in text mode. Both lengths are fatal checks,
  // because the comparison after them reads n1 bytes from each buffer.
  ASSERT_EQ(n1, 3u + 32u);
  ASSERT_EQ(n2, n1);
  EXPECT_EQ(memcmp(first, second, n1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first), n1), "a&b" + lower_hex(md5_of("x<")));
  EXPECT_EQ(d.text, before);
}

// Operations nest as deep as the node table allows; each level has its own
// area, so every level sees exactly the result of the one inside it.
TEST_F(StepData, NestingAsDeepAsTheDocumentAllows) {
  // The data element and its "type" (name and value), the innermost text,
  // and per level the element and the (empty) texts before its start and
  // after its end tag.
  const int depth = (XML_MAX_NODES - 4) / 3;
  std::string xml = "<data type=\"text\">";
  for (int i = 0; i < depth; ++i) xml += "<md5>";
  xml += "abc";
  for (int i = 0; i < depth; ++i) xml += "</md5>";
  xml += "</data>";
  document d(xml);
  // Confirms that this depth still fits the node table; otherwise the test would measure a
  // truncated document.
  ASSERT_EQ(d.status, xml_status::COMPLETE);
  std::string expected = "abc";
  // Follows the text mode of the nested elements: the innermost digest is taken over the 3 bytes
  // "abc", and those around it over the 32 digits of the one inside, not over its 16 raw bytes.
  for (int i = 0; i < depth; ++i) expected = lower_hex(md5_of(expected));
  uint8_t out[STEP_DATA_MAX];
  uint32_t n = step_data(*d.doc, d.node, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), expected);
  // No level reported a cut, so none ran short of room for its content.
  EXPECT_TRUE(engine.entries.empty());
}

}  // namespace

// The element written for a call's data reads back as those bytes, in the
// form each kind of bytes is meant to take.
TEST(StepDataElement, ReadsBackAsTheBytesItWasWrittenFor) {
  struct row {
    const char* what;
    std::string bytes;
    const char* element;  // null: only the round trip is checked
  };
  // The expected form depends on the bytes: printable text goes into the data attribute, lines
  // ending in CR LF into text with crlf elements, and the rest shown here into hex, with a blank
  // after four bytes. No bytes at all give an empty literal without a type, which decodes to
  // nothing. Strings holding a zero byte are given their length, as they would otherwise end at
  // it.
  const row rows[] = {
      {"nothing", "", R"(<data data=""/>)"},
      {"printable text", "hello", R"(<data data="hello"/>)"},
      {"the characters XML escapes", "<a href=\"x\">&'", R"(<data data="&lt;a href=&quot;x&quot;&gt;&amp;&apos;"/>)"},
      {"blanks at both ends", "  x  ", R"(<data data="  x  "/>)"},
      {"CR LF lines", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       R"(<data type="text">GET / HTTP/1.1<crlf/>Host: h<crlf/><crlf/></data>)"},
      {"a line of blanks alone goes hex", "a\r\n  \r\n", R"(<data type="hex">610d0a20 200d0a</data>)"},
      {"blanks after the last line end go hex", "a\r\n ", R"(<data type="hex">610d0a20</data>)"},
      {"a lone line feed goes hex", "a\nb", R"(<data type="hex">610a62</data>)"},
      {"a frame", std::string("\x81\x85\x01\x02\x03\x04\x69", 7), R"(<data type="hex">81850102 030469</data>)"},
      {"a zero byte", std::string("a\0b", 3), R"(<data type="hex">610062</data>)"},
      {"text lines ending without CR LF", "a\r\nb", nullptr},
      {"every byte value", [] {
         std::string all;
         // The counter is an int so that it can reach 256 and end the loop; an unsigned char would
         // wrap to 0.
         for (int i = 0; i < 256; ++i) all += char(i);
         return all;
       }(), nullptr},
  };
  // This test stands outside the fixture, so it installs an engine of its own for the decoding
  // step.
  recording_engine engine;
  current_engine = &engine;
  for (const row& r : rows) {
    // Passes a pointer and a length, so a zero byte does not end the data.
    std::string element =
        step_data_element(reinterpret_cast<const uint8_t*>(r.bytes.data()), uint32_t(r.bytes.size()));
    if (r.element) {
      EXPECT_EQ(element, r.element) << r.what;
    }
    document d(element);
    // Wrong escaping in the written element would show up here as a parse that does not complete,
    // with the element in the message.
    ASSERT_EQ(d.status, xml_status::COMPLETE) << r.what << ": " << element;
    uint8_t out[STEP_DATA_MAX];
    uint32_t length = step_data(*d.doc, d.node, out);
    // The round trip is checked for all rows, including those whose written form is left open.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), length), r.bytes) << r.what << ": " << element;
  }
  current_engine = nullptr;
}
