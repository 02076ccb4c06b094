// MD5 (RFC 1321), in portable code only.
#include <cstring>

#include "foundation/digest_common.h"
#include "foundation/digests.h"

namespace {

using namespace digest_detail;

// MD5 (RFC 1321 section 3.4). Each step adds the message word and constant
// before the round function so that only the function waits on b.
inline void md5_f(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t;
  // Picks c's bit where b has a 1 and d's bit where it has a 0, without needing ~b. With b = 1100,
  // c = 1010 and d = 0110, c ^ d is 1100, the AND keeps 1100, and the XOR with d gives 1010.
  a += ((c ^ d) & b) ^ d;
  a = rotl(a, s) + b;
}

// G's two terms are disjoint, so they may be added; ~d & c does not need b.
inline void md5_g(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t + (~d & c);
  a += d & b;
  a = rotl(a, s) + b;
}

inline void md5_h(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t;
  // The parity of the three words. Grouping c ^ d first leaves a single XOR that has to wait for
  // b, the word the previous step has just produced.
  a += (c ^ d) ^ b;
  a = rotl(a, s) + b;
}

inline void md5_i(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t;
  a += c ^ (b | ~d);
  a = rotl(a, s) + b;
}

// Folds whole 64-byte blocks into state, each block starting from the result of the one before.
// Zero blocks leave state unchanged and read no data, which md5_update relies on for short
// remainders.
void md5_blocks(uint32_t state[4], const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(data + 4 * i);
    // The values from before the block are kept because they are added back after the 64 steps.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    // The roles of the four words rotate instead of their values being moved: each call changes
    // its first argument, which the next call then takes as b. After four calls the order is a, b,
    // c, d again.
    md5_f(a, b, c, d, x[0], 0xd76aa478, 7);
    md5_f(d, a, b, c, x[1], 0xe8c7b756, 12);
    md5_f(c, d, a, b, x[2], 0x242070db, 17);
    md5_f(b, c, d, a, x[3], 0xc1bdceee, 22);
    md5_f(a, b, c, d, x[4], 0xf57c0faf, 7);
    md5_f(d, a, b, c, x[5], 0x4787c62a, 12);
    md5_f(c, d, a, b, x[6], 0xa8304613, 17);
    md5_f(b, c, d, a, x[7], 0xfd469501, 22);
    md5_f(a, b, c, d, x[8], 0x698098d8, 7);
    md5_f(d, a, b, c, x[9], 0x8b44f7af, 12);
    md5_f(c, d, a, b, x[10], 0xffff5bb1, 17);
    md5_f(b, c, d, a, x[11], 0x895cd7be, 22);
    md5_f(a, b, c, d, x[12], 0x6b901122, 7);
    md5_f(d, a, b, c, x[13], 0xfd987193, 12);
    md5_f(c, d, a, b, x[14], 0xa679438e, 17);
    md5_f(b, c, d, a, x[15], 0x49b40821, 22);

    // In this round step i, counted from 0, takes word (5i + 1) mod 16, so the order runs 1, 6,
    // 11, 0.
    md5_g(a, b, c, d, x[1], 0xf61e2562, 5);
    md5_g(d, a, b, c, x[6], 0xc040b340, 9);
    md5_g(c, d, a, b, x[11], 0x265e5a51, 14);
    md5_g(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    md5_g(a, b, c, d, x[5], 0xd62f105d, 5);
    md5_g(d, a, b, c, x[10], 0x02441453, 9);
    md5_g(c, d, a, b, x[15], 0xd8a1e681, 14);
    md5_g(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    md5_g(a, b, c, d, x[9], 0x21e1cde6, 5);
    md5_g(d, a, b, c, x[14], 0xc33707d6, 9);
    md5_g(c, d, a, b, x[3], 0xf4d50d87, 14);
    md5_g(b, c, d, a, x[8], 0x455a14ed, 20);
    md5_g(a, b, c, d, x[13], 0xa9e3e905, 5);
    md5_g(d, a, b, c, x[2], 0xfcefa3f8, 9);
    md5_g(c, d, a, b, x[7], 0x676f02d9, 14);
    md5_g(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Here the word is (3i + 5) mod 16: 5, 8, 11, 14, then 1.
    md5_h(a, b, c, d, x[5], 0xfffa3942, 4);
    md5_h(d, a, b, c, x[8], 0x8771f681, 11);
    md5_h(c, d, a, b, x[11], 0x6d9d6122, 16);
    md5_h(b, c, d, a, x[14], 0xfde5380c, 23);
    md5_h(a, b, c, d, x[1], 0xa4beea44, 4);
    md5_h(d, a, b, c, x[4], 0x4bdecfa9, 11);
    md5_h(c, d, a, b, x[7], 0xf6bb4b60, 16);
    md5_h(b, c, d, a, x[10], 0xbebfbc70, 23);
    md5_h(a, b, c, d, x[13], 0x289b7ec6, 4);
    md5_h(d, a, b, c, x[0], 0xeaa127fa, 11);
    md5_h(c, d, a, b, x[3], 0xd4ef3085, 16);
    md5_h(b, c, d, a, x[6], 0x04881d05, 23);
    md5_h(a, b, c, d, x[9], 0xd9d4d039, 4);
    md5_h(d, a, b, c, x[12], 0xe6db99e5, 11);
    md5_h(c, d, a, b, x[15], 0x1fa27cf8, 16);
    md5_h(b, c, d, a, x[2], 0xc4ac5665, 23);

    // Here the word is 7i mod 16: 0, 7, 14, 5.
    md5_i(a, b, c, d, x[0], 0xf4292244, 6);
    md5_i(d, a, b, c, x[7], 0x432aff97, 10);
    md5_i(c, d, a, b, x[14], 0xab9423a7, 15);
    md5_i(b, c, d, a, x[5], 0xfc93a039, 21);
    md5_i(a, b, c, d, x[12], 0x655b59c3, 6);
    md5_i(d, a, b, c, x[3], 0x8f0ccc92, 10);
    md5_i(c, d, a, b, x[10], 0xffeff47d, 15);
    md5_i(b, c, d, a, x[1], 0x85845dd1, 21);
    md5_i(a, b, c, d, x[8], 0x6fa87e4f, 6);
    md5_i(d, a, b, c, x[15], 0xfe2ce6e0, 10);
    md5_i(c, d, a, b, x[6], 0xa3014314, 15);
    md5_i(b, c, d, a, x[13], 0x4e0811a1, 21);
    md5_i(a, b, c, d, x[4], 0xf7537e82, 6);
    md5_i(d, a, b, c, x[11], 0xbd3af235, 10);
    md5_i(c, d, a, b, x[2], 0x2ad7d2bb, 15);
    md5_i(b, c, d, a, x[9], 0xeb86d391, 21);

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

}  // namespace

void md5_init(md5_context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count[0] = 0;
  context->count[1] = 0;
}

void md5_update(md5_context* context, const uint8_t* data, unsigned length) {
  // Must be read before add_bits moves the count, since it says where the earlier calls' leftover
  // bytes end in buffer.
  unsigned pending = (context->count[0] >> 3) & 63;
  add_bits(context->count[0], context->count[1], length);
  if (pending + length < 64) {
    if (length != 0) memcpy(context->buffer + pending, data, length);
    return;
  }
  if (pending != 0) {
    // Completes the buffered block first, so bytes are hashed in order. With 10 bytes pending and
    // 70 arriving, 54 fill the block and the other 16 end up at the start of buffer.
    unsigned fill = 64 - pending;
    memcpy(context->buffer + pending, data, fill);
    md5_blocks(context->state, context->buffer, 1);
    data += fill;
    length -= fill;
  }
  // Whole blocks are hashed straight from the caller's data without passing through buffer.
  md5_blocks(context->state, data, length / 64);
  data += length & ~63u;
  length &= 63;
  if (length != 0) memcpy(context->buffer, data, length);
}

void md5_final(uint8_t digest[16], md5_context* context) {
  unsigned pending = (context->count[0] >> 3) & 63;
  // There is always room for this byte, because pending is at most 63 here.
  context->buffer[pending++] = 0x80;
  // The length needs the last 8 bytes of a block. A 55-byte tail plus the marker makes 56 and
  // still fits; a 56-byte tail makes 57, so this block is zero-filled and hashed and the length
  // goes into another.
  if (pending > 56) {
    memset(context->buffer + pending, 0, 64 - pending);
    md5_blocks(context->state, context->buffer, 1);
    pending = 0;
  }
  memset(context->buffer + pending, 0, 56 - pending);
  // The padding was written directly into buffer, not through md5_update, so count still holds the
  // message length alone.
  store_le32(context->buffer + 56, context->count[0]);
  store_le32(context->buffer + 60, context->count[1]);
  md5_blocks(context->state, context->buffer, 1);
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, context->state[i]);
  memset(context, 0, sizeof *context);
}
