// Pieces shared by the digest files: byte order, rotations, the 64-bit bit
// count, the SHA-256 round constants, and the pending-word buffer that both
// SHA digests keep. Internal to foundation/; callers include digests.h.
#pragma once
#include <cstddef>
#include <cstdint>

namespace digest_detail {

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The 64-bit bit count of all three digests: low word gets length << 3 with
// its carry, the high word the bits shifted out of it.
inline void add_bits(uint32_t& low, uint32_t& high, unsigned length) {
  uint32_t add = uint32_t(length) << 3;
  low += add;
  if (low < add) ++high;
  high += uint32_t(length) >> 29;
}

// FIPS 180-4 section 4.2.2; the portable and the processor-specific rounds
// read the same table.
inline constexpr uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Appends bytes to the pending words of a SHA context, most significant
// byte first. A word is rewritten when its first byte arrives, so stale
// words never need clearing.
inline void pack_be(uint32_t block[16], uint32_t num, const uint8_t* data, unsigned length) {
  for (unsigned i = 0; i < length; ++i, ++num) {
    uint32_t shift = 24 - 8 * (num & 3);
    uint32_t byte = uint32_t(data[i]) << shift;
    block[num >> 2] = (num & 3) == 0 ? byte : block[num >> 2] | byte;
  }
}

// Pads the pending words (0x80, zeros, the big-endian 64-bit bit count);
// calls process once or twice on the word buffer.
template <typename Process>
inline void sha_pad(uint32_t block[16], uint32_t num, uint32_t bits_low, uint32_t bits_high, Process process) {
  uint32_t shift = 24 - 8 * (num & 3);
  uint32_t word = num >> 2;
  block[word] = (num & 3) == 0 ? 0x80u << shift : block[word] | 0x80u << shift;
  for (uint32_t i = word + 1; i < 16; ++i) block[i] = 0;
  if (num > 55) {
    process(block);
    for (uint32_t i = 0; i < 14; ++i) block[i] = 0;
  }
  block[14] = bits_high;
  block[15] = bits_low;
  process(block);
}

// The update of both SHA digests: pending bytes stay packed into the
// context's words and are hashed from there once a block is complete; whole
// blocks are hashed straight from the caller's data.
template <typename Context, typename PendingBlock, typename DataBlocks>
inline void sha_update(Context* context, const uint8_t* data, unsigned length, PendingBlock pending_block,
                DataBlocks data_blocks) {
  add_bits(context->bits_low, context->bits_high, length);
  uint32_t num = context->num;
  if (num + length < 64) {
    pack_be(context->block, num, data, length);
    context->num = num + length;
    return;
  }
  if (num != 0) {
    unsigned fill = 64 - num;
    pack_be(context->block, num, data, fill);
    pending_block(context->block);
    data += fill;
    length -= fill;
  }
  if (length >= 64) data_blocks(data, length / 64);
  data += length & ~63u;
  length &= 63;
  pack_be(context->block, 0, data, length);
  context->num = length;
}

}  // namespace digest_detail
