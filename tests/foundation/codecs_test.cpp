#include "foundation/codecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

std::string base64(const bytes& data) {
  std::vector<char> out(4 * ((data.size() + 2) / 3) + 1, '#');
  int n = base64_encode(data.data(), int(data.size()), out.data());
  EXPECT_EQ(out[size_t(n)], 0);
  return std::string(out.data(), size_t(n));
}

bytes as_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// A decoder for the round trip, independent of the encoder: the alphabet's
// position of each character, four characters to three bytes, '=' ends.
bytes tiny_base64_decode(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  bytes out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = bits << 6 | uint32_t(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(uint8_t(bits >> count));
    }
  }
  return out;
}

TEST(Base64, Rfc4648Section10Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) EXPECT_EQ(base64(as_bytes(v.first)), v.second) << "input \"" << v.first << "\"";
}

TEST(Base64, OneTwoAndThreeBytesGiveFourCharacters) {
  const uint8_t data[] = {0xff, 0xfe, 0xfd};
  for (int n = 1; n <= 3; ++n) {
    char out[5];
    EXPECT_EQ(base64_encode(data, n, out), 4) << n << " bytes";
    EXPECT_EQ(strlen(out), 4u);
  }
}

TEST(Base64, NoLengthWritesOnlyTheTerminator) {
  const uint8_t data[] = {1, 2, 3};
  for (int length : {0, -1, -100}) {
    char out[2] = {'x', 'x'};
    EXPECT_EQ(base64_encode(data, length, out), 0) << length;
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 'x');
  }
}

// The data live in an allocation of exactly their size, so a read past the
// given length is caught by the address sanitizer.
TEST(Base64, RoundTripOfEveryLength) {
  std::mt19937 generator(1);
  for (size_t length = 0; length <= 200; ++length) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length == 0 ? 1 : length]);
    for (size_t i = 0; i < length; ++i) exact[i] = uint8_t(generator());
    std::vector<char> out(4 * ((length + 2) / 3) + 1);
    int n = base64_encode(exact.get(), int(length), out.data());
    ASSERT_EQ(size_t(n), 4 * ((length + 2) / 3)) << length;
    ASSERT_EQ(tiny_base64_decode(std::string(out.data(), size_t(n))), bytes(exact.get(), exact.get() + length))
        << length;
  }
}

struct hex_case {
  const char* text;
  unsigned capacity;
  bool zero_fill;
  bytes expected_out;  // the first bytes of out afterwards
  unsigned expected_result;
  size_t expected_end;  // offset of *end in text
};

TEST(HexDecode, Cases) {
  const hex_case cases[] = {
      {"0aFf", 8, false, {0x0a, 0xff}, 2, 4},                  // both cases of letters; end on the terminator
      {"12 34", 8, false, {0x12}, 1, 2},                      // a blank stops; end on it
      {"abc", 8, false, {0xab, 0xc0}, 1, 3},                  // lone last digit: written, not counted
      {"010203", 2, false, {0x01, 0x02}, 2, 4},               // capacity stops; end on the digits 03
      {"zz", 4, true, {0, 0, 0, 0}, 0, 0},                    // nothing decoded, all cleared
      {"ab", 4, true, {0xab, 0, 0, 0}, 1, 2},                 // cleared after the decoded bytes
      {"a", 2, true, {0, 0}, 0, 1},                           // zero_fill also clears the lone digit
      {"0x12", 4, false, {0x00}, 0, 1},                       // no prefix: 'x' ends the first pair
      {"", 4, false, {}, 0, 0},                               //
      {"666F6F626172", 6, false, as_bytes("foobar"), 6, 12},  // RFC 4648 section 10, base16
      {"12", 0, true, {}, 0, 0},                              // no capacity: nothing read
  };
  for (const auto& c : cases) {
    uint8_t out[16];
    memset(out, 0x5a, sizeof out);
    const char* end = nullptr;
    EXPECT_EQ(hex_decode(c.text, &end, out, c.capacity, c.zero_fill), c.expected_result) << c.text;
    EXPECT_EQ(size_t(end - c.text), c.expected_end) << c.text;
    EXPECT_EQ(bytes(out, out + c.expected_out.size()), c.expected_out) << c.text;
    if (!c.zero_fill) {
      EXPECT_EQ(out[std::max<size_t>(c.expected_out.size(), c.capacity)], 0x5a) << c.text << ": beyond capacity";
    }
  }
}

TEST(HexDecode, EndMayBeNull) {
  uint8_t out[2];
  EXPECT_EQ(hex_decode("beef", nullptr, out, 2, false), 2u);
  EXPECT_EQ(out[0], 0xbe);
  EXPECT_EQ(out[1], 0xef);
}

// The reading by pairs against the bytewise one: a stop of every kind
// (blank, neighbours of the digit ranges, non-ASCII, terminator) at every
// place of a run longer than a word, every capacity and readable bound.
TEST(HexDecodeWithin, SameAsHexDecode) {
  const std::string digits = "0123456789abcdefABCDEF0f1e2d";
  const char stops[] = {' ', '/', ':', '@', 'G', '`', 'g', 'x', '\x80', '\xff', 0};
  for (char stop : stops) {
    for (size_t at = 0; at <= digits.size(); ++at) {
      std::string text = digits;
      if (at < text.size()) text[at] = stop;
      for (unsigned capacity = 0; capacity <= 16; ++capacity) {
        for (size_t limit = 0; limit <= text.size(); ++limit) {
          uint8_t expected[17], actual[17];
          memset(expected, 0x5a, sizeof expected);
          memset(actual, 0x5a, sizeof actual);
          const char* expected_end = nullptr;
          const char* actual_end = nullptr;
          const unsigned n = hex_decode(text.c_str(), &expected_end, expected, capacity, false);
          ASSERT_EQ(hex_decode_within(text.c_str(), text.c_str() + limit, &actual_end, actual, capacity), n)
              << text << " " << capacity << " " << limit;
          ASSERT_EQ(actual_end, expected_end) << text << " " << capacity << " " << limit;
          ASSERT_EQ(memcmp(actual, expected, sizeof actual), 0) << text << " " << capacity << " " << limit;
        }
      }
    }
  }
}

std::string url(const std::string& text) {
  std::vector<char> out(URL_FORM_MAX + 1, '#');
  int n = url_form_encode(text.c_str(), out.data());
  EXPECT_EQ(out[size_t(n)], 0);
  return std::string(out.data(), size_t(n));
}

TEST(UrlFormEncode, Characters) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b&c=d/e~", "a+b%26c%3Dd%2Fe%7E"},
      {"\xe9", "%E9"},
      {"AZaz09*-._", "AZaz09*-._"},  // kept as they are
      {"\x01\x7f\x80\xff", "%01%7F%80%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url(c.first), c.second) << "input \"" << c.first << "\"";
}

// The budget is 2999 characters; an escape needs three and is never split.
TEST(UrlFormEncode, Budget) {
  struct budget_case {
    std::string text;
    std::string expected;
  };
  const budget_case cases[] = {
      {std::string(3000, 'a'), std::string(2999, 'a')},
      {std::string(1000, '&'), [] {
         std::string s;
         for (int i = 0; i < 999; ++i) s += "%26";
         return s;
       }()},
      {std::string(2996, 'a') + "&", std::string(2996, 'a') + "%26"},  // fits exactly
      {std::string(2997, 'a') + "&b", std::string(2997, 'a')},         // two left: stops before the escape
      {std::string(2998, 'a') + " b", std::string(2998, 'a') + "+"},   // a blank takes one
  };
  for (const auto& c : cases) {
    std::string out = url(c.text);
    EXPECT_EQ(out.size(), c.expected.size()) << "input of " << c.text.size();
    EXPECT_EQ(out, c.expected) << "input of " << c.text.size();
  }
}

TEST(UrlFormEncode, NullArguments) {
  char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(url_form_encode(nullptr, out), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(url_form_encode("abc", nullptr), 0);
  EXPECT_EQ(url_form_encode(nullptr, nullptr), 0);
}

}  // namespace
