// RC4: the key schedule and the portable keystream loop; rc4_crypt runs the
// loop digest_accel.cpp selected.
#include <cstddef>
#include <cstring>

#include "foundation/digest_accel.h"
#include "foundation/digests.h"

void rc4_set_key(rc4_state* state, unsigned key_length, const uint8_t* key) {
  // An empty key schedules like a single NUL byte, which is what any key of
  // only NUL bytes gives, instead of dividing by zero.
  static const uint8_t nul_key[1] = {0};
  if (key_length == 0) {
    key = nul_key;
    key_length = 1;
  }
  uint32_t* s = state->s;
  for (uint32_t i = 0; i < 256; ++i) s[i] = i;
  uint32_t j = 0;
  unsigned k = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t t = s[i];
    j = (j + t + key[k]) & 0xff;
    s[i] = s[j];
    s[j] = t;
    if (++k == key_length) k = 0;
  }
  state->x = 0;
  state->y = 0;
}

namespace {

// One keystream byte; x is this byte's index, tx = s[x] and sum = (y + tx)
// mod 256 come from the byte before. The next s[x] is read before this
// byte's exchange is stored, and the next sum is taken from two candidates:
// when the exchange wrote that entry (y == x + 1) the entry holds tx. So the
// chain from byte to byte neither waits for a store nor for the table.
inline uint32_t rc4_step(uint32_t* s, size_t& x, size_t& sum, uint32_t& tx) {
  uint32_t* sy = s + sum;
  uint32_t* sx = s + x;
  size_t next = (x + 1) & 0xff;
  uint32_t* sn = s + next;
  uint32_t ty = *sy;
  uint32_t next_tx = *sn;
  *sy = tx;
  *sx = ty;
  uint32_t k = s[(tx + ty) & 0xff];
  bool overwritten = sy == sn;
  sum = overwritten ? (sum + tx) & 0xff : (sum + next_tx) & 0xff;
  tx = overwritten ? tx : next_tx;
  x = next;
  return k;
}

// The same where x + 1 does not wrap: the indices of x are fixed offsets
// from a base index within a run of bytes.
template <int I>
inline uint32_t rc4_step_at(uint32_t* s, size_t base, size_t& sum, uint32_t& tx) {
  uint32_t* sy = s + sum;
  uint32_t* sx = s + base + I;
  uint32_t ty = *sy;
  uint32_t next_tx = sx[1];
  *sy = tx;
  *sx = ty;
  uint32_t k = s[(tx + ty) & 0xff];
  bool overwritten = sy == sx + 1;
  sum = overwritten ? (sum + tx) & 0xff : (sum + next_tx) & 0xff;
  tx = overwritten ? tx : next_tx;
  return k;
}

// Eight keystream bytes, the first in the low byte.
template <int I>
inline uint64_t rc4_word_at(uint32_t* s, size_t base, size_t& sum, uint32_t& tx) {
  uint64_t k = rc4_step_at<I>(s, base, sum, tx);
  k |= uint64_t(rc4_step_at<I + 1>(s, base, sum, tx)) << 8;
  k |= uint64_t(rc4_step_at<I + 2>(s, base, sum, tx)) << 16;
  k |= uint64_t(rc4_step_at<I + 3>(s, base, sum, tx)) << 24;
  k |= uint64_t(rc4_step_at<I + 4>(s, base, sum, tx)) << 32;
  k |= uint64_t(rc4_step_at<I + 5>(s, base, sum, tx)) << 40;
  k |= uint64_t(rc4_step_at<I + 6>(s, base, sum, tx)) << 48;
  k |= uint64_t(rc4_step_at<I + 7>(s, base, sum, tx)) << 56;
  return k;
}

// Eight bytes of input XOR the keystream word; alignment does not matter to
// memcpy, and input may be output.
inline void xor_word(const uint8_t* input, uint8_t* output, uint64_t k) {
  uint64_t v;
  memcpy(&v, input, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  k = __builtin_bswap64(k);
#endif
  v ^= k;
  memcpy(output, &v, 8);
}

}  // namespace

// Plain C++ for any processor; on x86-64 the assembly loop of
// digest_accel.cpp is used unless the portable routines are forced.
void rc4_crypt_portable(rc4_state* state, unsigned length, const uint8_t* input, uint8_t* output) {
  uint32_t* s = state->s;
  size_t x = (state->x + 1) & 0xff;
  uint32_t tx = s[x];
  size_t sum = (state->y + tx) & 0xff;  // the next y
  // Keystream bytes are gathered eight to a word and combined with the data
  // one word at a time; from below 248, x runs eight bytes without wrapping.
  for (; length >= 8; length -= 8, input += 8, output += 8) {
    if (x < 248) {
      xor_word(input, output, rc4_word_at<0>(s, x, sum, tx));
      x += 8;
      continue;
    }
    uint64_t k = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) k |= uint64_t(rc4_step(s, x, sum, tx)) << (8 * i);
    xor_word(input, output, k);
  }
  for (unsigned i = 0; i < length; ++i) output[i] = uint8_t(input[i] ^ rc4_step(s, x, sum, tx));
  state->x = uint32_t(x - 1) & 0xff;
  state->y = uint32_t(sum - tx) & 0xff;
}

void rc4_crypt(rc4_state* state, unsigned length, const uint8_t* input, uint8_t* output) {
  digest_routines_in_use.rc4_crypt(state, length, input, output);
}
