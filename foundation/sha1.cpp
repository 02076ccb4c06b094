// SHA-1 (FIPS 180-4): the portable block routines and the update and final
// steps, which hash through the routines digest_accel.cpp selected.
#include "foundation/digest_accel.h"
#include "foundation/digest_common.h"
#include "foundation/digests.h"

namespace {

using namespace digest_detail;

// SHA-1 (FIPS 180-4 section 6.1.2) over a 16-word window of the schedule,
// one loop per round function so that each unrolls without branches.
inline uint32_t sha1_schedule(uint32_t w[16], int t) {
  // The slots are t-3, t-8, t-14 and t-16 modulo 16: for t = 16 they are 13, 8, 2 and 0, and slot
  // 0 takes the new word. Calls must therefore run through t in ascending order from 16, skipping
  // none.
  w[t & 15] = rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
  return w[t & 15];
}

inline void sha1_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t f, uint32_t kw) {
  // Taken first because it needs a and e from before the shift; the assignments below then run
  // from e up to a so that each reads its neighbour's old value.
  uint32_t temp = rotl(a, 5) + f + e + kw;
  e = d;
  d = c;
  c = rotl(b, 30);
  b = a;
  a = temp;
}

// Both entry points share these rounds; w_of(i) must return word i of the block as a host integer.
template <typename Word>
inline void sha1_compress(uint32_t h[5], Word w_of) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = w_of(i);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#pragma GCC unroll 16
  // Picks the bit of c where b has a 1 and the bit of d where b has a 0.
  for (int t = 0; t < 16; ++t) sha1_round(a, b, c, d, e, ((c ^ d) & b) ^ d, 0x5a827999 + w[t]);
#pragma GCC unroll 4
  // Same function and constant as the loop above, but from t = 16 the words come from the
  // schedule.
  for (int t = 16; t < 20; ++t) sha1_round(a, b, c, d, e, ((c ^ d) & b) ^ d, 0x5a827999 + sha1_schedule(w, t));
#pragma GCC unroll 20
  for (int t = 20; t < 40; ++t) sha1_round(a, b, c, d, e, b ^ c ^ d, 0x6ed9eba1 + sha1_schedule(w, t));
#pragma GCC unroll 20
  for (int t = 40; t < 60; ++t) {
    // The majority of b, c and d, bit by bit.
    sha1_round(a, b, c, d, e, (b & c) | (d & (b | c)), 0x8f1bbcdc + sha1_schedule(w, t));
  }
#pragma GCC unroll 20
  for (int t = 60; t < 80; ++t) sha1_round(a, b, c, d, e, b ^ c ^ d, 0xca62c1d6 + sha1_schedule(w, t));
  // The sums become the starting state of the next block, so blocks must be hashed in message
  // order.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

void sha1_words_portable(uint32_t h[5], const uint32_t block[16]) {
  sha1_compress(h, [block](int i) { return block[i]; });
}

void sha1_blocks_portable(uint32_t h[5], const uint8_t* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    sha1_compress(h, [data](int i) { return load_be32(data + 4 * i); });
  }
}

void sha1_init(sha1_context* context) {
  context->h[0] = 0x67452301;
  context->h[1] = 0xefcdab89;
  context->h[2] = 0x98badcfe;
  context->h[3] = 0x10325476;
  context->h[4] = 0xc3d2e1f0;
  context->bits_low = 0;
  context->bits_high = 0;
  context->num = 0;
}

void sha1_update(sha1_context* context, const uint8_t* data, unsigned length) {
  const digest_routines& routines = digest_routines_in_use;
  sha_update(
      context, data, length, [&](const uint32_t* block) { routines.sha1_words(context->h, block); },
      [&](const uint8_t* bytes, size_t blocks) { routines.sha1_blocks(context->h, bytes, blocks); });
}

void sha1_final(uint8_t digest[20], sha1_context* context) {
  sha_pad(context->block, context->num, context->bits_low, context->bits_high,
          [context](const uint32_t* block) { digest_routines_in_use.sha1_words(context->h, block); });
  // The padding above must come first, since its callback still changes h.
  for (int i = 0; i < 5; ++i) store_be32(digest + 4 * i, context->h[i]);
  context->num = 0;
}
