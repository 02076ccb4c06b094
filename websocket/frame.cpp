/*
 * Builds and parses websocket frames in place, in the object's single buffer. EncodeFrame writes
 * header, optional mask key and payload from offset 0, and EncodeCloseFrame assembles its payload
 * and passes through it. Decoding takes two steps: DecodeHeader works from the first two bytes and
 * sets how many more header bytes must be at buffer[2] before DecodeHeaderExt completes the
 * lengths. Both directions share the buffer and the length fields, so a new encode overwrites the
 * previous frame.
 */
#include "websocket/frame.h"

#include <cstring>

#include "host/trace.h"
#include "websocket/random.h"

namespace {

constexpr uint8_t FIN_BIT = 0x80;
constexpr uint8_t MASK_BIT = 0x80;
constexpr uint8_t LENGTH_16 = 126;  // 7-bit field value: 2 bytes of length follow
constexpr uint8_t LENGTH_64 = 127;  // 8 bytes of length follow

// A close payload: the 2-byte status and a reason of at most 255 characters.
constexpr uint32_t MAX_CLOSE_REASON = 255;

}  // namespace

WebsocketFrame::WebsocketFrame() : buffer{}, header_length(0), extension_length(0), payload_length(0) {}

void WebsocketFrame::EncodeFrame(uint32_t flags, uint8_t opcode, const uint8_t* data, uint32_t length) {
  header_length = 2;
  extension_length = 0;
  payload_length = length;

  const bool is_fin = (flags & (WEBSOCKET_FRAME_SINGLE | WEBSOCKET_FRAME_LAST)) != 0;
  buffer[0] = static_cast<uint8_t>((opcode & 0x0f) | (is_fin ? FIN_BIT : 0));

  uint8_t length_field;
  // The shortest form that fits is chosen: 125 goes straight into the field, while 200 gives the
  // field 126 and the bytes 0, 200.
  if (length < LENGTH_16) {
    length_field = static_cast<uint8_t>(length);
  } else if (length <= 0xffff) {
    length_field = LENGTH_16;
    buffer[2] = static_cast<uint8_t>(length >> 8);
    buffer[3] = static_cast<uint8_t>(length);
    header_length += 2;
    extension_length += 2;
  } else {
    length_field = LENGTH_64;
    for (int i = 0; i < 8; ++i) {
      // Widened to 64 bits first, because shifting a 32-bit value by 32 or more is undefined.
      buffer[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * (7 - i)));
    }
    header_length += 8;
    extension_length += 8;
  }

  const bool is_masked = (flags & WEBSOCKET_FRAME_MASKED) != 0;
  if (data && header_length + (is_masked ? 4 : 0) + static_cast<uint64_t>(length) > sizeof buffer) {
    ASSERT("WebsocketFrame::EncodeFrame() - payload longer than the frame buffer");
  }

  if (!is_masked) {
    buffer[1] = length_field;
    if (data) memcpy(buffer + header_length, data, length);
    return;
  }

  // RFC 6455 section 5.3: a client masks every frame, with a fresh key each time.
  buffer[1] = length_field | MASK_BIT;
  const uint32_t key = GetRandom();
  // Taken before header_length grows by 4, so the key lands right after the length bytes.
  uint8_t* mask = buffer + header_length;
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(key >> (8 * i));
  header_length += 4;
  extension_length += 4;
  if (data) {
    for (uint32_t i = 0; i < length; ++i) buffer[header_length + i] = data[i] ^ mask[i % 4];
  }
}

void WebsocketFrame::EncodeCloseFrame(uint16_t status, const char* reason) {
  // A null reason counts as empty, leaving just the two status bytes: 1000 becomes 3, 232.
  const size_t reason_length = reason ? strlen(reason) : 0;
  if (reason_length > MAX_CLOSE_REASON) {
    ASSERT("WebsocketFrame::EncodeCloseFrame() - reason longer than WEBSOCKET_MAX_PAYLOAD_SIZE");
  }
  uint8_t payload[2 + MAX_CLOSE_REASON];
  payload[0] = static_cast<uint8_t>(status >> 8);
  payload[1] = static_cast<uint8_t>(status);
  if (reason_length) memcpy(payload + 2, reason, reason_length);
  EncodeFrame(WEBSOCKET_FRAME_MASKED | WEBSOCKET_FRAME_SINGLE, WEBSOCKET_OPCODE_CLOSE, payload,
              static_cast<uint32_t>(2 + reason_length));
}

void WebsocketFrame::DecodeHeader() {
  header_length = 2;
  extension_length = 0;
  // For 126 and 127 this is only the marker until DecodeHeaderExt replaces it with the real
  // length.
  payload_length = buffer[1] & 0x7f;
  if (payload_length == LENGTH_16) {
    extension_length = 2;
  } else if (payload_length == LENGTH_64) {
    extension_length = 8;
  }
  if (is_masked()) extension_length += 4;
}

// Adds to the header_length that DecodeHeader reset to 2, so it must run exactly once after each
// DecodeHeader.
void WebsocketFrame::DecodeHeaderExt() {
  const uint8_t length_field = buffer[1] & 0x7f;
  if (length_field == LENGTH_16) {
    payload_length = static_cast<uint64_t>(buffer[2]) << 8 | buffer[3];
    header_length += 2;
  } else if (length_field == LENGTH_64) {
    payload_length = 0;
    for (int i = 0; i < 8; ++i) payload_length = payload_length << 8 | buffer[2 + i];
    header_length += 8;
  }
  if (is_masked()) header_length += 4;
}
