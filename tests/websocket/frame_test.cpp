/*
 * Pins the byte layout of WebsocketFrame in both directions: frames are encoded and compared with
 * hand-written bytes, and headers are decoded, both from literal bytes and from the encoder's own
 * output. The mask key comes from the random stub: a test queues a value in random_values before
 * encoding and reads random_draws to see how many were taken. Lengths that do not fit are expected
 * to throw test_assertion before anything else is relied on.
 */
#include "websocket/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tests/support/random_stub.h"
#include "tests/support/trace_stub.h"
#include "websocket/random.h"

namespace {

using bytes = std::vector<uint8_t>;

// Usable only while the payload lies in the buffer: a frame encoded from a length without data can
// have a payload_length that runs far past it.
bytes frame_bytes(const WebsocketFrame& frame) {
  return bytes(frame.buffer, frame.buffer + frame.header_length + frame.payload_length);
}

// The factor 7 is odd, so the low byte repeats only after 256 positions and a payload shifted by a
// few bytes is noticed. pattern(3) is 1, 8, 15; at i = 37 the sum 260 wraps to 4.
bytes pattern(uint32_t length) {
  bytes data(length);
  for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  return data;
}

bytes concat(bytes head, const bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queue and the counter are globals that outlive a test; a key left over from one would
    // upset the next.
    random_values.clear();
    random_draws = 0;
  }
};

struct encode_case {
  const char* name;
  uint32_t flags;
  uint8_t opcode;
  bytes payload;
  // When false, EncodeFrame gets a null pointer together with the length, and expected holds the
  // header alone.
  bool with_data;
  uint32_t length;  // payload length given (== payload.size() when with_data)
  // Stands in the frame least significant byte first: 0x3d21fa37 becomes 37 fa 21 3d, and 'H'
  // (0x48) is sent as 0x48 ^ 0x37 = 0x7f.
  uint32_t mask_key;
  bytes expected;
  uint32_t header_length;
  // Header bytes after the first two: 0, 2 or 8 for the length, plus 4 for a mask key. A masked
  // 16-bit frame has 2 + 4 = 6, which makes its header_length 8.
  uint32_t extension_length;
};

constexpr uint32_t MASKED = WEBSOCKET_FRAME_MASKED;
constexpr uint32_t BINARY = WEBSOCKET_FRAME_BINARY;

const bytes HELLO = {'H', 'e', 'l', 'l', 'o'};

// A mask key of 0 leaves the payload bytes as they are, so masked cases that use it can list their
// data unchanged.
std::vector<encode_case> encode_cases() {
  const bytes p125 = pattern(125);
  const bytes p126 = pattern(126);
  const bytes p256 = pattern(256);
  return {
      // RFC 6455 section 5.7: a single-frame unmasked text message.
      {"unmasked Hello", WEBSOCKET_FRAME_SINGLE, 1, HELLO, true, 5, 0,
       {0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}, 2, 0},
      // RFC 6455 section 5.7: the same, masked with 37 fa 21 3d.
      {"masked Hello", WEBSOCKET_FRAME_SINGLE | MASKED, 1, HELLO, true, 5, 0x3d21fa37,
       {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}, 6, 4},
      {"125 bytes keep the 7-bit field", WEBSOCKET_FRAME_SINGLE | BINARY, 2, p125, true, 125, 0,
       concat({0x82, 0x7d}, p125), 2, 0},
      {"126 bytes take the 16-bit form", WEBSOCKET_FRAME_SINGLE | BINARY, 2, p126, true, 126, 0,
       concat({0x82, 0x7e, 0x00, 0x7e}, p126), 4, 2},
      // RFC 6455 section 5.7: 256 bytes binary in a single unmasked frame.
      {"256 bytes unmasked", WEBSOCKET_FRAME_SINGLE | BINARY, 2, p256, true, 256, 0,
       concat({0x82, 0x7e, 0x01, 0x00}, p256), 4, 2},
      {"first fragment has no FIN", WEBSOCKET_FRAME_FIRST | MASKED, 1, p256, true, 256, 0,
       concat({0x01, 0xfe, 0x01, 0x00, 0, 0, 0, 0}, p256), 8, 6},
      {"middle fragment", WEBSOCKET_FRAME_MIDDLE | MASKED | BINARY, 0, HELLO, true, 5, 0,
       concat({0x00, 0x85, 0, 0, 0, 0}, HELLO), 6, 4},
      {"last fragment has FIN", WEBSOCKET_FRAME_LAST | MASKED | BINARY, 0, HELLO, true, 5, 0x04030201,
       {0x80, 0x85, 0x01, 0x02, 0x03, 0x04, 'H' ^ 1, 'e' ^ 2, 'l' ^ 3, 'l' ^ 4, 'o' ^ 1}, 6, 4},
      // A masked frame draws its key even without payload (the pong).
      {"masked without payload", WEBSOCKET_FRAME_SINGLE | MASKED, 10, {}, false, 0, 0xddccbbaa,
       {0x8a, 0x80, 0xaa, 0xbb, 0xcc, 0xdd}, 6, 4},
      {"unmasked without payload", WEBSOCKET_FRAME_SINGLE, 9, {}, false, 0, 0, {0x89, 0x00}, 2, 0},
      // RFC 6455 section 5.7: the 64-bit form of a 64 KiB binary frame (header only).
      {"65536 bytes take the 64-bit form", WEBSOCKET_FRAME_SINGLE | BINARY, 2, {}, false, 65536, 0,
       {0x82, 0x7f, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}, 10, 8},
      {"64-bit form masked", WEBSOCKET_FRAME_SINGLE | MASKED | BINARY, 2, {}, false, 0x12345678, 0x44332211,
       {0x82, 0xff, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x11, 0x22, 0x33, 0x44}, 14, 12},
  };
}

TEST_F(Frame, EncodeFrameLayouts) {
  for (const encode_case& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once per test, not per case; without this call random_draws would add up
    // over the loop.
    SetUp();
    const bool is_masked = (c.flags & MASKED) != 0;
    if (is_masked) random_values.push_back(c.mask_key);
    WebsocketFrame frame;
    frame.EncodeFrame(c.flags, c.opcode, c.with_data ? c.payload.data() : nullptr, c.length);
    EXPECT_EQ(frame.header_length, c.header_length);
    EXPECT_EQ(frame.extension_length, c.extension_length);
    EXPECT_EQ(frame.payload_length, c.length);
    EXPECT_EQ(random_draws, is_masked ? 1 : 0);
    // Takes expected.size() bytes instead of calling frame_bytes, because the two 64-bit cases
    // have a payload_length far beyond the buffer.
    const bytes actual(frame.buffer, frame.buffer + c.expected.size());
    EXPECT_EQ(actual, c.expected);
  }
}

TEST_F(Frame, NormalCloseFrameIs22Bytes) {
  random_values.push_back(0x04030201);
  WebsocketFrame frame;
  frame.EncodeCloseFrame(1000, "Normal shutown");
  // The payload is the status in network order, 1000 = 0x03e8, then 14 characters: 2 + 14 = 16
  // gives the length byte 0x80 | 0x10 = 0x90, and 6 header bytes make 22. The key starts at the
  // status and repeats every four bytes.
  const bytes expected = {0x88, 0x90, 0x01, 0x02, 0x03, 0x04,
                          0x03 ^ 1, 0xe8 ^ 2, 'N' ^ 3, 'o' ^ 4, 'r' ^ 1, 'm' ^ 2, 'a' ^ 3, 'l' ^ 4,
                          ' ' ^ 1, 's' ^ 2, 'h' ^ 3, 'u' ^ 4, 't' ^ 1, 'o' ^ 2, 'w' ^ 3, 'n' ^ 4};
  EXPECT_EQ(frame_bytes(frame), expected);
  EXPECT_EQ(random_draws, 1);
}

TEST_F(Frame, CloseFrameWithEmptyReasonCarriesTheStatusAlone) {
  random_values.push_back(0);
  WebsocketFrame frame;
  frame.EncodeCloseFrame(1002, "");
  // 0x82 is the mask bit plus length 2: no terminator is sent for the empty reason.
  EXPECT_EQ(frame_bytes(frame), (bytes{0x88, 0x82, 0, 0, 0, 0, 0x03, 0xea}));
}

TEST_F(Frame, LongestCloseReasonTakesThe16BitForm) {
  random_values.push_back(0);
  const std::string reason(255, 'r');
  WebsocketFrame frame;
  frame.EncodeCloseFrame(1000, reason.c_str());
  const bytes actual = frame_bytes(frame);
  // The status and 255 characters make 257 bytes (0x0101), after 2 + 2 + 4 header bytes. ASSERT
  // ends the test on a wrong size, since the slices below need at least 10 bytes.
  ASSERT_EQ(actual.size(), 8u + 257u);
  EXPECT_EQ(bytes(actual.begin(), actual.begin() + 10), (bytes{0x88, 0xfe, 0x01, 0x01, 0, 0, 0, 0, 0x03, 0xe8}));
  EXPECT_EQ(std::string(actual.begin() + 10, actual.end()), reason);
}

TEST_F(Frame, CloseReasonOf256CharactersIsAnAssertion) {
  const std::string reason(256, 'r');
  WebsocketFrame frame;
  try {
    frame.EncodeCloseFrame(1000, reason.c_str());
    // FAIL returns from the test, so the check after the catch runs only when the assertion was
    // thrown.
    FAIL() << "no assertion";
  } catch (const test_assertion& assertion) {
    EXPECT_EQ(assertion.text, "WebsocketFrame::EncodeCloseFrame() - reason longer than WEBSOCKET_MAX_PAYLOAD_SIZE");
  }
  // The reason's length must be judged before a mask key is drawn.
  EXPECT_EQ(random_draws, 0);
}

TEST_F(Frame, PayloadThatDoesNotFitTheBufferIsAnAssertion) {
  // 8 header bytes for a masked 16-bit frame: 262 payload bytes fit, 263 do not.
  const bytes fits = pattern(262);
  WebsocketFrame frame;
  frame.EncodeFrame(WEBSOCKET_FRAME_SINGLE | MASKED, 2, fits.data(), 262);
  EXPECT_EQ(frame.header_length + frame.payload_length, WEBSOCKET_FRAME_BUFFER_SIZE);

  const bytes too_long = pattern(263);
  EXPECT_THROW(frame.EncodeFrame(WEBSOCKET_FRAME_SINGLE | MASKED, 2, too_long.data(), 263), test_assertion);
}

struct decode_case {
  const char* name;
  bytes header;
  uint8_t opcode;
  bool is_final;
  bool is_masked;
  uint32_t extension_length;  // after DecodeHeader
  // 64 bits wide because the 64-bit form can exceed uint32_t: 0x100000002 would read as 2 if its
  // upper half were dropped.
  uint64_t payload_length;    // after DecodeHeaderExt
  uint32_t header_length;     // after DecodeHeaderExt
};

TEST_F(Frame, DecodeHeaderAndExtension) {
  const decode_case cases[] = {
      {"7-bit text", {0x81, 0x03}, 1, true, false, 0, 3, 2},
      {"fragment without FIN", {0x02, 0x7d}, 2, false, false, 0, 125, 2},
      {"16-bit form", {0x82, 0x7e, 0x01, 0x00}, 2, true, false, 2, 256, 4},
      {"64-bit form beyond 32 bits", {0x82, 0x7f, 0, 0, 0, 0x01, 0, 0, 0, 0x02}, 2, true, false, 8, 0x100000002ull, 10},
      {"masked 7-bit", {0x89, 0x80}, 9, true, true, 4, 0, 6},
      {"masked 16-bit", {0x81, 0xfe, 0x00, 0x7e}, 1, true, true, 6, 126, 8},
      {"reserved bits ignored", {0xf8, 0x00}, 8, true, false, 0, 0, 2},
  };
  for (const decode_case& c : cases) {
    SCOPED_TRACE(c.name);
    WebsocketFrame frame;
    memcpy(frame.buffer, c.header.data(), c.header.size());
    frame.DecodeHeader();
    EXPECT_EQ(frame.opcode(), c.opcode);
    EXPECT_EQ(frame.is_final(), c.is_final);
    EXPECT_EQ(frame.is_masked(), c.is_masked);
    // DecodeHeader accounts for the two fixed bytes alone; extension_length then says how many
    // more must be in the buffer before DecodeHeaderExt, which adds them to header_length.
    EXPECT_EQ(frame.header_length, 2u);
    EXPECT_EQ(frame.extension_length, c.extension_length);
    // Without an extension the payload length is already final after DecodeHeader.
    if (c.extension_length) frame.DecodeHeaderExt();
    EXPECT_EQ(frame.payload_length, c.payload_length);
    EXPECT_EQ(frame.header_length, c.extension_length ? c.header_length : 2u);
  }
}

// Whatever EncodeFrame writes, the decoder reads back: for every length a
// frame can carry, masked and unmasked.
TEST_F(Frame, DecodingAnEncodedHeaderGivesBackItsLengths) {
  for (uint32_t flags : {WEBSOCKET_FRAME_SINGLE, WEBSOCKET_FRAME_FIRST | MASKED}) {
    // 262 is the longest payload that fits beside a masked 16-bit header. The range crosses from
    // 125 to 126, where the length form changes.
    for (uint32_t length = 0; length <= 262; ++length) {
      SCOPED_TRACE(std::to_string(flags) + " length " + std::to_string(length));
      const bytes data = pattern(length);
      WebsocketFrame sent;
      sent.EncodeFrame(flags, 2, data.data(), length);
      WebsocketFrame received;
      memcpy(received.buffer, sent.buffer, sizeof sent.buffer);
      received.DecodeHeader();
      EXPECT_EQ(received.extension_length, sent.extension_length);
      if (received.extension_length) received.DecodeHeaderExt();
      EXPECT_EQ(received.header_length, sent.header_length);
      EXPECT_EQ(received.payload_length, length);
      EXPECT_EQ(received.is_final(), flags == WEBSOCKET_FRAME_SINGLE);
    }
  }
}

}  // namespace
