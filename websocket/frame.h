// One websocket frame (RFC 6455 section 5.2) in a fixed buffer: the client
// builds every outgoing frame in one such object and reads every received
// frame header into another. Owned by the websocket client.
#pragma once
#include <cstdint>

// Largest payload of a data frame the client builds; longer messages are
// sent in fragments of this size.
constexpr uint32_t WEBSOCKET_MAX_PAYLOAD_SIZE = 256;
// Two header bytes, the 8-byte extended length, the 4-byte mask key, the payload.
constexpr uint32_t WEBSOCKET_FRAME_BUFFER_SIZE = 2 + 8 + 4 + WEBSOCKET_MAX_PAYLOAD_SIZE;

// Flags of EncodeFrame.
constexpr uint32_t WEBSOCKET_FRAME_SINGLE = 0x01;  // the whole message; FIN set
constexpr uint32_t WEBSOCKET_FRAME_FIRST = 0x02;   // first fragment; FIN clear
constexpr uint32_t WEBSOCKET_FRAME_MIDDLE = 0x04;  // middle fragment; FIN clear
constexpr uint32_t WEBSOCKET_FRAME_LAST = 0x08;    // last fragment; FIN set
constexpr uint32_t WEBSOCKET_FRAME_BINARY = 0x10;  // the message is binary
constexpr uint32_t WEBSOCKET_FRAME_MASKED = 0x20;  // mask the payload (every client frame)

constexpr uint8_t WEBSOCKET_OPCODE_CONTINUATION = 0;
constexpr uint8_t WEBSOCKET_OPCODE_TEXT = 1;
constexpr uint8_t WEBSOCKET_OPCODE_BINARY = 2;
constexpr uint8_t WEBSOCKET_OPCODE_CLOSE = 8;
constexpr uint8_t WEBSOCKET_OPCODE_PING = 9;
constexpr uint8_t WEBSOCKET_OPCODE_PONG = 10;

class WebsocketFrame {
 public:
  WebsocketFrame();

  // Builds one frame; its bytes are then buffer[0, header_length +
  // payload_length). A masked frame draws one GetRandom value as its mask
  // key, also without payload. data may be null (no payload bytes written).
  // The payload must fit the buffer after the header (an assertion otherwise).
  void EncodeFrame(uint32_t flags, uint8_t opcode, const uint8_t* data, uint32_t length);
  // A masked single close frame: status (most significant byte first), then
  // the reason's characters. The reason must be shorter than 256 characters.
  void EncodeCloseFrame(uint16_t status, const char* reason);

  // From the two first header bytes in the buffer: header length 2, the
  // extension length (2 or 8 for the extended length forms, plus 4 for a
  // mask key) and the 7-bit payload length.
  void DecodeHeader();
  // From the extended length bytes at buffer[2]: the payload length of the
  // 126 and 127 forms, and the full header length.
  void DecodeHeaderExt();

  uint8_t opcode() const { return buffer[0] & 0x0f; }
  bool is_final() const { return (buffer[0] & 0x80) != 0; }
  bool is_masked() const { return (buffer[1] & 0x80) != 0; }
  // Control frames have the opcode's top bit set (RFC 6455 section 5.5).
  bool is_control() const { return (buffer[0] & 0x08) != 0; }

  uint8_t buffer[WEBSOCKET_FRAME_BUFFER_SIZE];
  uint32_t header_length;     // bytes of header: 2, plus 2 or 8, plus 4 for a mask key
  uint32_t extension_length;  // header bytes after the first two
  uint64_t payload_length;
};
