// The UTF-8 rule: well-formed sequences (RFC 3629 section 4), the XML
// character rule on it, and the incremental validator fed in every split.
#include "foundation/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The verdict is for the text as a whole, its end included: a sequence that is merely cut short,
// such as c2 alone, counts as invalid here.
struct text_case {
  const char* name;
  bytes text;
  bool is_valid;
};

// Valid and invalid texts at the edges of the rule (RFC 3629 sections 3
// and 4; the boundary cases of the well-known UTF-8 decoder stress test).
const text_case TEXTS[] = {
    {"empty", {}, true},
    {"ASCII", {'h', 'e', 'l', 'l', 'o'}, true},
    {"two-byte lowest U+0080", {0xc2, 0x80}, true},
    {"two-byte highest U+07FF", {0xdf, 0xbf}, true},
    {"three-byte lowest U+0800", {0xe0, 0xa0, 0x80}, true},
    {"last before the surrogates U+D7FF", {0xed, 0x9f, 0xbf}, true},
    {"first after the surrogates U+E000", {0xee, 0x80, 0x80}, true},
    {"noncharacter U+FFFE", {0xef, 0xbf, 0xbe}, true},
    {"noncharacter U+FFFF", {0xef, 0xbf, 0xbf}, true},
    {"four-byte lowest U+10000", {0xf0, 0x90, 0x80, 0x80}, true},
    {"highest U+10FFFF", {0xf4, 0x8f, 0xbf, 0xbf}, true},
    {"Greek kosme", {0xce, 0xba, 0xe1, 0xbd, 0xb9, 0xcf, 0x83, 0xce, 0xbc, 0xce, 0xb5}, true},
    {"lone continuation", {0x80}, false},
    {"continuation after ASCII", {'a', 0xbf}, false},
    {"overlong two-byte C0", {0xc0, 0xaf}, false},
    {"overlong two-byte C1", {0xc1, 0xbf}, false},
    {"overlong three-byte", {0xe0, 0x9f, 0xbf}, false},
    {"overlong four-byte", {0xf0, 0x8f, 0xbf, 0xbf}, false},
    {"surrogate U+D800", {0xed, 0xa0, 0x80}, false},
    {"surrogate U+DFFF", {0xed, 0xbf, 0xbf}, false},
    {"above U+10FFFF", {0xf4, 0x90, 0x80, 0x80}, false},
    {"lead F5", {0xf5, 0x80, 0x80, 0x80}, false},
    {"lead FF", {0xff}, false},
    {"two-byte cut", {0xc2}, false},
    {"three-byte cut", {0xe1, 0x80}, false},
    {"four-byte cut", {0xf1, 0x80, 0x80}, false},
    {"ASCII inside a sequence", {0xe1, 0x80, 'a'}, false},
    {"invalid after a long ASCII run",
     {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xed, 0xa0, 0x80},
     false},
    {"valid after a long ASCII run",
     {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xf4, 0x8f, 0xbf, 0xbf},
     true},
};

// Feeds one validator the ranges between successive cuts, then the rest of the text. Cuts must be
// ascending offsets no greater than the text's size, or a range would run backwards or past the
// end. For e2 82 ac with cuts 1 and 2, each of the three calls gets one byte.
bool validate_in_pieces(const bytes& text, const std::vector<size_t>& cuts) {
  utf8_validator validator;
  size_t from = 0;
  for (size_t cut : cuts) {
    // A refused piece settles the verdict, since no later byte can mend an ill-formed sequence.
    if (!validator.feed(text.data() + from, text.data() + cut)) return false;
    from = cut;
  }
  // Both conditions are needed: feed accepts a sequence that may still be finished, so only
  // is_complete turns a cut text into an invalid one.
  return validator.feed(text.data() + from, text.data() + text.size()) && validator.is_complete();
}

TEST(Utf8Validator, WholeTextIsJudgedByTheRule) {
  for (const text_case& c : TEXTS) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_in_pieces(c.text, {}), c.is_valid);
  }
}

TEST(Utf8Validator, AnySplitGivesTheVerdictOfTheWhole) {
  for (const text_case& c : TEXTS) {
    // Cuts 0 and size are included on purpose, as they make the first or the last piece empty. The
    // empty text runs once, with two empty pieces.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      EXPECT_EQ(validate_in_pieces(c.text, {cut}), c.is_valid);
    }
    // One byte a piece.
    std::vector<size_t> every;
    // The last byte needs no cut after it because the final feed takes it; texts of zero or one
    // byte get no cuts.
    for (size_t cut = 1; cut < c.text.size(); ++cut) every.push_back(cut);
    SCOPED_TRACE(std::string(c.name) + ", byte by byte");
    EXPECT_EQ(validate_in_pieces(c.text, every), c.is_valid);
  }
}

TEST(Utf8Validator, SequenceCutAtThePieceEndIsIncompleteNotInvalid) {
  const bytes euro = {0xe2, 0x82, 0xac};
  utf8_validator validator;
  EXPECT_TRUE(validator.feed(euro.data(), euro.data() + 2));
  EXPECT_FALSE(validator.is_complete());
  // The same validator must carry its state over from the first call: ac on its own is a lone
  // continuation byte, which is invalid.
  EXPECT_TRUE(validator.feed(euro.data() + 2, euro.data() + 3));
  EXPECT_TRUE(validator.is_complete());
}

// The XML rule is the UTF-8 rule less U+FFFE and U+FFFF; ASCII is judged
// by its callers.
TEST(Utf8Character, IsTheSequenceRuleWithoutTheTwoNoncharacters) {
  const struct {
    bytes text;
    // Bytes in the sequence at the start of the text, or 0 where the function accepts none, which
    // includes ASCII.
    size_t length;
  } cases[] = {
      {{'a'}, 0},
      {{0xc2, 0x80}, 2},
      {{0xef, 0xbf, 0xbd}, 3},
      {{0xef, 0xbf, 0xbe}, 0},
      {{0xef, 0xbf, 0xbf}, 0},
      {{0xf4, 0x8f, 0xbf, 0xbf}, 4},
      {{0xed, 0xa0, 0x80}, 0},
      {{0xe2, 0x82}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // The end pointer bounds the read, so e2 82 must give 0 without a look at a third byte.
    EXPECT_EQ(utf8_character(c.text.data(), c.text.data() + c.text.size()), c.length);
  }
}

}  // namespace
