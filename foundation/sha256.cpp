// SHA-256 (FIPS 180-4): the portable block routine and the update and final
// steps, which hash through the routine digest_accel.cpp selected.
#include <cstring>

#include "foundation/digest_accel.h"
#include "foundation/digest_common.h"
#include "foundation/digests.h"

namespace {

using namespace digest_detail;

inline uint32_t sha256_schedule(uint32_t w[16], int t) {
  // For t = 16 this reads slots 1 (t-15) and 14 (t-2); the sum below adds slot 9 (t-7) to slot 0,
  // which still holds word t-16.
  uint32_t w15 = w[(t + 1) & 15], w2 = w[(t + 14) & 15];
  uint32_t s0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
  uint32_t s1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
  w[t & 15] += s0 + w[(t + 9) & 15] + s1;
  return w[t & 15];
}

// Here k is the eighth working variable; the round constant arrives already added to the message
// word in kw.
inline void sha256_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f, uint32_t& g,
                         uint32_t& k, uint32_t kw) {
  uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + kw;
  uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));
  k = g;
  g = f;
  f = e;
  // Must precede d = c, as it needs the old d; likewise a is replaced only after b has taken its
  // value.
  e = d + t1;
  d = c;
  c = b;
  b = a;
  a = t1 + t2;
}

}  // namespace

// SHA-256 (FIPS 180-4 section 6.2.2) on words from the context's buffer or
// big-endian words of the caller's bytes.
void sha256_blocks_portable(uint32_t h[8], const void* input, size_t blocks, bool words) {
  // Two views of the same input: words decides which one is read and advanced, by 64 bytes a block
  // either way.
  const uint8_t* bytes = static_cast<const uint8_t*>(input);
  const uint32_t* block = static_cast<const uint32_t*>(input);
  for (; blocks != 0; --blocks) {
    uint32_t w[16];
    if (words) {
      for (int i = 0; i < 16; ++i) w[i] = block[i];
      block += 16;
    } else {
      for (int i = 0; i < 16; ++i) w[i] = load_be32(bytes + 4 * i);
      bytes += 64;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
#pragma GCC unroll 16
    for (int t = 0; t < 16; ++t) sha256_round(a, b, c, d, e, f, g, k, SHA256_K[t] + w[t]);
#pragma GCC unroll 48
    for (int t = 16; t < 64; ++t) sha256_round(a, b, c, d, e, f, g, k, SHA256_K[t] + sha256_schedule(w, t));
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
  }
}

void sha256_init(sha256_context* context) {
  static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(context->h, initial, sizeof initial);
  context->bits_low = 0;
  context->bits_high = 0;
  context->num = 0;
  // The full length by default; a caller who wants a shorter digest has to set it after this call,
  // which overwrites it.
  context->digest_length = 32;
}

void sha256_update(sha256_context* context, const uint8_t* data, unsigned length) {
  const digest_routines& routines = digest_routines_in_use;
  sha_update(
      context, data, length, [&](const uint32_t* block) { routines.sha256_blocks(context->h, block, 1, true); },
      [&](const uint8_t* bytes, size_t blocks) { routines.sha256_blocks(context->h, bytes, blocks, false); });
}

void sha256_final(uint8_t digest[32], sha256_context* context) {
  sha_pad(context->block, context->num, context->bits_low, context->bits_high,
          [context](const uint32_t* block) { digest_routines_in_use.sha256_blocks(context->h, block, 1, true); });
  // A digest length beyond the eight words would read past h.
  uint32_t length = context->digest_length < 32 ? context->digest_length : 32;
  // All eight words are stored here first so that digest receives exactly length bytes: a
  // digest_length of 20 writes the first 20 and leaves the rest of digest alone, while 40 is cut
  // to 32.
  uint8_t full[32];
  for (int i = 0; i < 8; ++i) store_be32(full + 4 * i, context->h[i]);
  memcpy(digest, full, length);
  // Only the buffer count is cleared here; h keeps the finished state, so another message needs
  // sha256_init first.
  context->num = 0;
}
