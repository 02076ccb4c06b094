#include "websocket/uri.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const NONE = "null";

struct uri_case {
  const char* text;
  bool result;
  // scheme, slashes, user, password, address, host, port, path, file, fragment, query, params
  const char* expected[12];
};

std::string component(const uri_range& range) {
  if (!range.begin && !range.end) return NONE;
  if (!range.begin || !range.end || range.end < range.begin) return "<broken range>";
  return std::string(range.begin, range.end);
}

std::vector<std::string> components(const uri_parts& parts) {
  return {component(parts.scheme), component(parts.slashes), component(parts.user),     component(parts.password),
          component(parts.address), component(parts.host),   component(parts.port),     component(parts.path),
          component(parts.file),    component(parts.fragment), component(parts.query), component(parts.params)};
}

// Parses a heap copy of exactly strlen + 1 bytes, so that a read past the
// terminator is caught by AddressSanitizer.
std::vector<std::string> parse(const char* text, bool* result) {
  const size_t size = strlen(text) + 1;
  std::unique_ptr<char[]> copy(new char[size]);
  memcpy(copy.get(), text, size);
  uri_parts parts = {};
  *result = uri_parse(&parts, copy.get());
  for (const uri_range* range = &parts.scheme; range <= &parts.params; ++range) {
    if (range->begin && (range->begin < copy.get() || range->begin > copy.get() + size - 1)) {
      return {"<range outside the text>"};
    }
  }
  return components(parts);
}

const uri_case CASES[] = {
    // The documented examples.
    {"ws://server:81/chat?x=1#top", true,
     {"ws", "//", NONE, NONE, NONE, "server", "81", "/", "chat", "top", "x=1", NONE}},
    {"wss://10.0.0.1:99/a/b.html", true,
     {"wss", "//", NONE, NONE, "10.0.0.1", NONE, "99", "/a/", "b.html", NONE, NONE, NONE}},
    {"ws://[::1]:81/", true, {"ws", "//", NONE, NONE, "[::1]", NONE, "81", "/", "", NONE, NONE, NONE}},
    {"ws://user:pw@server:81/p", true, {"ws", "//", "user", "pw", NONE, "server", "81", "/", "p", NONE, NONE, NONE}},
    {"ws:///path", true, {"ws", "//", NONE, NONE, NONE, NONE, NONE, "/", "path", NONE, NONE, NONE}},
    {"abc", true, {NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, "abc", NONE, NONE, NONE}},
    // A text that ends right after the scheme colon.
    {"ws:", false, {NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE}},
    {"x:", false, {NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE}},
    // No slash after the colon: the host starts right after it.
    {"ws:x", true, {"ws", NONE, NONE, NONE, NONE, "x", NONE, NONE, NONE, NONE, NONE, NONE}},
    // A digit makes an address, IP literal or not.
    {"ws://1host/", true, {"ws", "//", NONE, NONE, "1host", NONE, NONE, "/", "", NONE, NONE, NONE}},
    // Only a digit right after the last colon starts a port.
    {"ws://h:x/", true, {"ws", "//", NONE, NONE, NONE, "h:x", NONE, "/", "", NONE, NONE, NONE}},
    {"ws://h:80x/", true, {"ws", "//", NONE, NONE, NONE, "h", "80x", "/", "", NONE, NONE, NONE}},
    {"ws://h:", true, {"ws", "//", NONE, NONE, NONE, "h:", NONE, NONE, NONE, NONE, NONE, NONE}},
    {"ws://:80", true, {"ws", "//", NONE, NONE, NONE, ":80", NONE, NONE, NONE, NONE, NONE, NONE}},
    // The colons of an IPv6 literal are no port separator.
    {"ws://[fe80::1]", true, {"ws", "//", NONE, NONE, "[fe80::1]", NONE, NONE, NONE, NONE, NONE, NONE, NONE}},
    // After user information a "[" starts a host name; a digit an address.
    {"ws://u@[::1]:80/", true, {"ws", "//", "u", NONE, NONE, "[::1]", "80", "/", "", NONE, NONE, NONE}},
    {"ws://a:b@1.2.3.4", true, {"ws", "//", "a", "b", "1.2.3.4", NONE, NONE, NONE, NONE, NONE, NONE, NONE}},
    // An at sign with nothing after it changes nothing.
    {"ws://u@", true, {"ws", "//", NONE, NONE, NONE, "u@", NONE, NONE, NONE, NONE, NONE, NONE}},
    // A second "?" or "#" is ordinary; a "?" after the fragment start ends it.
    {"ws://h/p?q?r#f#g", true, {"ws", "//", NONE, NONE, NONE, "h", NONE, "/", "p", "f#g", "q?r", NONE}},
    {"ws://h/p#f?q", true, {"ws", "//", NONE, NONE, NONE, "h", NONE, "/", "p#f", "f", "q", NONE}},
    // A query that starts before the path: the file ends with the path.
    {"ws://h?q/x", true, {"ws", "//", NONE, NONE, NONE, "h", NONE, "/", "x", NONE, "q/x", NONE}},
    // The character after ";" is never examined: here it hides the path start.
    {"ws://h;a/b", true, {"ws", "//", NONE, NONE, NONE, "h", NONE, "/", "b", NONE, NONE, "a"}},
    {"ws://h;/b", true, {"ws", "//", NONE, NONE, NONE, "h", NONE, NONE, NONE, NONE, NONE, "/b"}},
    {"ws://h;", true, {"ws", "//", NONE, NONE, NONE, "h", NONE, NONE, NONE, NONE, NONE, ""}},
    // Nor is the host's first character.
    {"ws://?x", true, {"ws", "//", NONE, NONE, NONE, "?x", NONE, NONE, NONE, NONE, NONE, NONE}},
    // Relative references.
    {"/a/b", true, {NONE, NONE, NONE, NONE, NONE, NONE, NONE, "/a/", "b", NONE, NONE, NONE}},
    {"./x", true, {NONE, NONE, NONE, NONE, NONE, NONE, NONE, "./", "x", NONE, NONE, NONE}},
    {"a?b", true, {NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, "a", NONE, "b", NONE}},
    // Texts that end where the host would start have no host.
    {"ws://", true, {"ws", "//", NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE}},
    {"ws:/", true, {"ws", "/", NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE}},
    {"ws:/x", true, {"ws", "/", NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE}},
    // With one slash the host still starts three characters after the colon.
    {"ws:/xy", true, {"ws", "/", NONE, NONE, NONE, "y", NONE, NONE, NONE, NONE, NONE, NONE}},
    {"ws://[", true, {"ws", "//", NONE, NONE, "[", NONE, NONE, NONE, NONE, NONE, NONE, NONE}},
    {"[", true, {NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, "[", NONE, NONE, NONE}},
    // The whole-text path pass meets the colon that ";" hid from the first pass.
    {"a;:", false, {NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE}},
};

TEST(UriParse, ComponentsOfEachText) {
  for (const uri_case& c : CASES) {
    SCOPED_TRACE(c.text);
    bool result = false;
    const std::vector<std::string> actual = parse(c.text, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(actual, std::vector<std::string>(c.expected, c.expected + 12));
  }
}

TEST(UriParse, NullOrEmptyTextLeavesTheRecordUntouched) {
  const char marker[] = "marker";
  uri_parts parts;
  for (uri_range* range = &parts.scheme; range <= &parts.params; ++range) *range = {marker, marker + 1};
  EXPECT_FALSE(uri_parse(&parts, nullptr));
  EXPECT_FALSE(uri_parse(&parts, ""));
  for (const std::string& value : components(parts)) EXPECT_EQ(value, "m");
}

}  // namespace
