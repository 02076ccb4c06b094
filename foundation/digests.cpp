#include "foundation/digests.h"

#include <cstddef>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define DIGESTS_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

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

// SHA-1 and SHA-256 have a portable block routine, vector message schedules
// beside scalar rounds (SSSE3, and AVX with BMI2), and one on the SHA
// instructions; the fastest one present and not above the limit is used.
// RC4's assembly loop gives way to its portable one only at the lowest limit.
bool force_portable = false;

#ifdef DIGESTS_X86
// CPUID leaf 1 ECX: SSSE3 bit 9, SSE4.1 bit 19; leaf 7 EBX: SHA bit 29.
bool detect_sha_instructions() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  bool ssse3 = (ecx >> 9) & 1, sse41 = (ecx >> 19) & 1;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return ssse3 && sse41 && ((ebx >> 29) & 1);
}

// __builtin_cpu_supports counts AVX2 only where the system saves the AVX
// registers; this runs before main, so the feature table is filled first.
bool detect_path(digests_path path) {
  __builtin_cpu_init();
  switch (path) {
    case digests_path::portable: return true;
    case digests_path::ssse3: return __builtin_cpu_supports("ssse3");
    case digests_path::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    case digests_path::sha_instructions: return detect_sha_instructions();
  }
  return false;
}
#else
bool detect_path(digests_path path) { return path == digests_path::portable; }
#endif

const bool PATH_PRESENT[] = {detect_path(digests_path::portable), detect_path(digests_path::ssse3),
                             detect_path(digests_path::avx2), detect_path(digests_path::sha_instructions)};

digests_path best_path(digests_path limit) {
  int path = int(limit);
  while (path > 0 && !PATH_PRESENT[path]) --path;
  return digests_path(path);
}

digests_path path_in_use = best_path(digests_path::sha_instructions);

// MD5 (RFC 1321 section 3.4). Each step adds the message word and constant
// before the round function so that only the function waits on b.
inline void md5_f(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t;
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
  a += (c ^ d) ^ b;
  a = rotl(a, s) + b;
}

inline void md5_i(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t;
  a += c ^ (b | ~d);
  a = rotl(a, s) + b;
}

void md5_blocks(uint32_t state[4], const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(data + 4 * i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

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

// SHA-1 (FIPS 180-4 section 6.1.2) over a 16-word window of the schedule,
// one loop per round function so that each unrolls without branches.
inline uint32_t sha1_schedule(uint32_t w[16], int t) {
  w[t & 15] = rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
  return w[t & 15];
}

inline void sha1_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t f, uint32_t kw) {
  uint32_t temp = rotl(a, 5) + f + e + kw;
  e = d;
  d = c;
  c = rotl(b, 30);
  b = a;
  a = temp;
}

template <typename Word>
inline void sha1_compress(uint32_t h[5], Word w_of) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = w_of(i);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#pragma GCC unroll 16
  for (int t = 0; t < 16; ++t) sha1_round(a, b, c, d, e, ((c ^ d) & b) ^ d, 0x5a827999 + w[t]);
#pragma GCC unroll 4
  for (int t = 16; t < 20; ++t) sha1_round(a, b, c, d, e, ((c ^ d) & b) ^ d, 0x5a827999 + sha1_schedule(w, t));
#pragma GCC unroll 20
  for (int t = 20; t < 40; ++t) sha1_round(a, b, c, d, e, b ^ c ^ d, 0x6ed9eba1 + sha1_schedule(w, t));
#pragma GCC unroll 20
  for (int t = 40; t < 60; ++t) {
    sha1_round(a, b, c, d, e, (b & c) | (d & (b | c)), 0x8f1bbcdc + sha1_schedule(w, t));
  }
#pragma GCC unroll 20
  for (int t = 60; t < 80; ++t) sha1_round(a, b, c, d, e, b ^ c ^ d, 0xca62c1d6 + sha1_schedule(w, t));
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

void sha1_words_portable(uint32_t h[5], const uint32_t block[16]) {
  sha1_compress(h, [block](int i) { return block[i]; });
}

void sha1_blocks_portable(uint32_t h[5], const uint8_t* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    sha1_compress(h, [data](int i) { return load_be32(data + 4 * i); });
  }
}

const uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t sha256_schedule(uint32_t w[16], int t) {
  uint32_t w15 = w[(t + 1) & 15], w2 = w[(t + 14) & 15];
  uint32_t s0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
  uint32_t s1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
  w[t & 15] += s0 + w[(t + 9) & 15] + s1;
  return w[t & 15];
}

inline void sha256_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f, uint32_t& g,
                         uint32_t& k, uint32_t kw) {
  uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + kw;
  uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));
  k = g;
  g = f;
  f = e;
  e = d + t1;
  d = c;
  c = b;
  b = a;
  a = t1 + t2;
}

// SHA-256 (FIPS 180-4 section 6.2.2) on words from the context's buffer or
// big-endian words of the caller's bytes.
void sha256_blocks_portable(uint32_t h[8], const void* input, size_t blocks, bool words) {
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

#ifdef DIGESTS_X86
#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four input words with the first one in the top lane, as the SHA-1
// instructions want them; from bytes (big-endian) or from buffer words.
SHA_TARGET inline __m128i sha1_load(const void* p, bool words) {
  __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(p));
  if (words) return _mm_shuffle_epi32(v, 0x1b);
  return _mm_shuffle_epi8(v, _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL));
}

SHA_TARGET void sha1_blocks_sha_ni(uint32_t h[5], const void* input, size_t blocks, bool words) {
  const uint8_t* p = static_cast<const uint8_t*>(input);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1b);
  __m128i e0 = _mm_set_epi32(int(h[4]), 0, 0, 0);
  for (; blocks != 0; --blocks, p += 64) {
    const __m128i abcd_saved = abcd;
    const __m128i e_saved = e0;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) m[i] = sha1_load(p + 16 * i, words);

    // Group g does rounds 4g..4g+3; once it has used its words, the words of
    // group g + 4 are derived from those of groups g..g+3 in the same slot.
    __m128i previous = abcd;
#pragma GCC unroll 20
    for (int g = 0; g < 20; ++g) {
      __m128i e = g == 0 ? _mm_add_epi32(e0, m[0]) : _mm_sha1nexte_epu32(previous, m[g & 3]);
      previous = abcd;
      // The round function selector must be an immediate.
      switch (g / 5) {
        case 0: abcd = _mm_sha1rnds4_epu32(abcd, e, 0); break;
        case 1: abcd = _mm_sha1rnds4_epu32(abcd, e, 1); break;
        case 2: abcd = _mm_sha1rnds4_epu32(abcd, e, 2); break;
        default: abcd = _mm_sha1rnds4_epu32(abcd, e, 3); break;
      }
      if (g <= 15) {
        __m128i next = _mm_sha1msg1_epu32(m[g & 3], m[(g + 1) & 3]);
        next = _mm_xor_si128(next, m[(g + 2) & 3]);
        m[g & 3] = _mm_sha1msg2_epu32(next, m[(g + 3) & 3]);
      }
    }
    e0 = _mm_sha1nexte_epu32(previous, e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1b));
  h[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

SHA_TARGET void sha256_blocks_sha_ni(uint32_t h[8], const void* input, size_t blocks, bool words) {
  const uint8_t* p = static_cast<const uint8_t*>(input);
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xb1);
  __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1b);
  __m128i s0 = _mm_alignr_epi8(t, s1, 8);
  s1 = _mm_blend_epi16(s1, t, 0xf0);
  for (; blocks != 0; --blocks, p += 64) {
    const __m128i s0_saved = s0;
    const __m128i s1_saved = s1;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      if (!words) m[i] = _mm_shuffle_epi8(m[i], byte_swap);
    }
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i k = _mm_add_epi32(m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * g)));
      s1 = _mm_sha256rnds2_epu32(s1, s0, k);
      if (g < 12) {
        __m128i next = _mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
        m[g & 3] = _mm_sha256msg2_epu32(next, m[(g + 3) & 3]);
      }
      s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(k, 0x0e));
    }
    s0 = _mm_add_epi32(s0, s0_saved);
    s1 = _mm_add_epi32(s1, s1_saved);
  }
  t = _mm_shuffle_epi32(s0, 0x1b);
  s1 = _mm_shuffle_epi32(s1, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(t, s1, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(s1, t, 8));
}

// The vector routines compute the message schedule four words at a time,
// with the round constants added, a few groups of rounds ahead of the scalar
// rounds that use it; the two kinds of work run side by side. One body is
// inlined into an SSSE3 and an AVX2 function, whose targets set how it is
// encoded (AVX's three operands, BMI2's rotations without copies).
#define SIMD_BODY __attribute__((target("ssse3"), always_inline)) inline

SIMD_BODY __m128i load_be_words(const uint8_t* p, bool words) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (words) return v;
  return _mm_shuffle_epi8(v, _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL));
}

// Four schedule words plus constants go to memory, where the rounds add them
// with a load folded into the add; the empty asm keeps the compiler from
// taking each lane out of the register instead, which costs more.
SIMD_BODY void store_kw(uint32_t* wk, __m128i v) {
  __m128i* slot = reinterpret_cast<__m128i*>(wk);
  _mm_store_si128(slot, v);
  asm("" : "+m"(*slot));
}

template <int N>
SIMD_BODY __m128i rotl_lanes(__m128i v) {
  return _mm_or_si128(_mm_slli_epi32(v, N), _mm_srli_epi32(v, 32 - N));
}

// Words 4n..4n+3 of the SHA-1 schedule from the vectors before them. Up to
// word 31 the last lane needs the first lane's new word (t - 3), so it is
// fixed up after; from 32 on, the equivalent recurrence with distances 6,
// 16, 28 and 32 has no such dependency.
SIMD_BODY __m128i sha1_next_words(const __m128i* v, int n) {
  if (n < 8) {
    __m128i x = _mm_xor_si128(v[n - 4], _mm_alignr_epi8(v[n - 3], v[n - 4], 8));
    x = _mm_xor_si128(x, _mm_xor_si128(v[n - 2], _mm_srli_si128(v[n - 1], 4)));
    __m128i r = rotl_lanes<1>(x);
    return _mm_xor_si128(r, rotl_lanes<1>(_mm_slli_si128(r, 12)));
  }
  __m128i x = _mm_xor_si128(_mm_alignr_epi8(v[n - 1], v[n - 2], 8), v[n - 4]);
  x = _mm_xor_si128(x, _mm_xor_si128(v[n - 7], v[n - 8]));
  return rotl_lanes<2>(x);
}

// A SHA-1 round whose sum adds rotl(a, 5) last, as a is the newest input:
// a round then waits only for one rotation and one add.
inline void sha1_round_simd(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t f,
                            uint32_t kw) {
  uint32_t temp = (e + kw + f) + rotl(a, 5);
  e = d;
  d = c;
  c = rotl(b, 30);
  b = a;
  a = temp;
}

SIMD_BODY void sha1_blocks_simd(uint32_t h[5], const void* input, size_t blocks, bool words) {
  static const uint32_t K[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};
  const uint8_t* p = static_cast<const uint8_t*>(input);
  if (blocks == 0) return;  // the first block is read ahead of the loop
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  __m128i v[20];
  alignas(16) uint32_t wk[80];
  // The first words of each next block are prepared during the last rounds
  // of the one before, which have no schedule work.
  for (int n = 0; n < 4; ++n) {
    v[n] = load_be_words(p + 16 * n, words);
    store_kw(wk + 4 * n, _mm_add_epi32(v[n], _mm_set1_epi32(int(K[0]))));
  }
  for (; blocks != 0; --blocks, p += 64) {
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
    const bool more = blocks > 1;
#pragma GCC unroll 20
    for (int g = 0; g < 20; ++g) {
      if (g < 16) {
        int n = g + 4;
        v[n] = sha1_next_words(v, n);
        store_kw(wk + 4 * n, _mm_add_epi32(v[n], _mm_set1_epi32(int(K[n / 5]))));
      } else if (more) {
        int n = g - 16;
        v[n] = load_be_words(p + 64 + 16 * n, words);
        store_kw(wk + 4 * n, _mm_add_epi32(v[n], _mm_set1_epi32(int(K[0]))));
      }
#pragma GCC unroll 4
      for (int t = 4 * g; t < 4 * g + 4; ++t) {
        if (t < 20) {
          sha1_round_simd(a, b, c, d, e, ((c ^ d) & b) ^ d, wk[t]);
        } else if (t >= 40 && t < 60) {
          sha1_round_simd(a, b, c, d, e, (b & c) + (d & (b ^ c)), wk[t]);
        } else {
          sha1_round_simd(a, b, c, d, e, b ^ c ^ d, wk[t]);
        }
      }
    }
    a += a0;
    b += b0;
    c += c0;
    d += d0;
    e += e0;
  }
  h[0] = a;
  h[1] = b;
  h[2] = c;
  h[3] = d;
  h[4] = e;
}

// sigma0 of the SHA-256 schedule on four lanes.
SIMD_BODY __m128i sha256_sigma0(__m128i x) {
  __m128i r = _mm_xor_si128(_mm_srli_epi32(x, 3), _mm_srli_epi32(x, 7));
  r = _mm_xor_si128(r, _mm_xor_si128(_mm_slli_epi32(x, 25), _mm_srli_epi32(x, 18)));
  return _mm_xor_si128(r, _mm_slli_epi32(x, 14));
}

// sigma1 of lanes 0 and 2 of x, whose lanes 1 and 3 repeat them: a 64-bit
// shift of a doubled word leaves its rotation in the low half.
SIMD_BODY __m128i sha256_sigma1_doubled(__m128i x) {
  __m128i r = _mm_xor_si128(_mm_srli_epi64(x, 17), _mm_srli_epi64(x, 19));
  return _mm_xor_si128(r, _mm_srli_epi32(x, 10));
}

// Words t..t+3 of the SHA-256 schedule from the sixteen before them; the
// upper two lanes need sigma1 of the lower two, so they are done in turn.
SIMD_BODY __m128i sha256_next_words(__m128i w16, __m128i w12, __m128i w8, __m128i w4) {
  const __m128i low = _mm_set_epi64x(-1, 0x0b0a090803020100LL);
  const __m128i high = _mm_set_epi64x(0x0b0a090803020100LL, -1);
  __m128i s = _mm_add_epi32(w16, sha256_sigma0(_mm_alignr_epi8(w12, w16, 4)));
  s = _mm_add_epi32(s, _mm_alignr_epi8(w4, w8, 4));
  s = _mm_add_epi32(s, _mm_shuffle_epi8(sha256_sigma1_doubled(_mm_shuffle_epi32(w4, 0xfa)), low));
  return _mm_add_epi32(s, _mm_shuffle_epi8(sha256_sigma1_doubled(_mm_shuffle_epi32(s, 0x50)), high));
}

// One round with the schedule word and constant in kw. Maj(a, b, c) is
// b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next round's b ^ c.
// Without BMI2, each Sigma nests its rotations so that no copy of e or a is
// needed; with it, three independent rotations are shorter to wait for.
template <bool Copies>
inline void sha256_round_simd(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f,
                              uint32_t& g, uint32_t& k, uint32_t& bc, uint32_t kw) {
  uint32_t s1 = Copies ? rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25) : rotr(e ^ rotr(e ^ rotr(e, 14), 5), 6);
  uint32_t s0 = Copies ? rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22) : rotr(a ^ rotr(a ^ rotr(a, 9), 11), 2);
  uint32_t t1 = k + kw + (g ^ (e & (f ^ g))) + s1;
  uint32_t ab = a ^ b;
  uint32_t t2 = s0 + (b ^ (ab & bc));
  bc = ab;
  k = g;
  g = f;
  f = e;
  e = d + t1;
  d = c;
  c = b;
  b = a;
  a = t1 + t2;
}

template <bool Copies>
SIMD_BODY void sha256_blocks_simd(uint32_t h[8], const void* input, size_t blocks, bool words) {
  const uint8_t* p = static_cast<const uint8_t*>(input);
  const __m128i* k4 = reinterpret_cast<const __m128i*>(SHA256_K);
  if (blocks == 0) return;
  __m128i v[16];
  alignas(16) uint32_t wk[64];
  // As for SHA-1, the next block's first words come during the last rounds.
  for (int n = 0; n < 4; ++n) {
    v[n] = load_be_words(p + 16 * n, words);
    store_kw(wk + 4 * n, _mm_add_epi32(v[n], _mm_loadu_si128(k4 + n)));
  }
  for (; blocks != 0; --blocks, p += 64) {
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    uint32_t bc = b ^ c;
    const bool more = blocks > 1;
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      if (group < 12) {
        int n = group + 4;
        v[n] = sha256_next_words(v[n - 4], v[n - 3], v[n - 2], v[n - 1]);
        store_kw(wk + 4 * n, _mm_add_epi32(v[n], _mm_loadu_si128(k4 + n)));
      } else if (more) {
        int n = group - 12;
        v[n] = load_be_words(p + 64 + 16 * n, words);
        store_kw(wk + 4 * n, _mm_add_epi32(v[n], _mm_loadu_si128(k4 + n)));
      }
#pragma GCC unroll 4
      for (int t = 4 * group; t < 4 * group + 4; ++t) sha256_round_simd<Copies>(a, b, c, d, e, f, g, k, bc, wk[t]);
    }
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

__attribute__((target("ssse3"))) void sha1_blocks_ssse3(uint32_t h[5], const void* input, size_t blocks,
                                                        bool words) {
  sha1_blocks_simd(h, input, blocks, words);
}

__attribute__((target("avx2,bmi2"))) void sha1_blocks_avx2(uint32_t h[5], const void* input, size_t blocks,
                                                           bool words) {
  sha1_blocks_simd(h, input, blocks, words);
}

__attribute__((target("ssse3"))) void sha256_blocks_ssse3(uint32_t h[8], const void* input, size_t blocks,
                                                          bool words) {
  sha256_blocks_simd<false>(h, input, blocks, words);
}

__attribute__((target("avx2,bmi2"))) void sha256_blocks_avx2(uint32_t h[8], const void* input, size_t blocks,
                                                             bool words) {
  sha256_blocks_simd<true>(h, input, blocks, words);
}
#undef SIMD_BODY
#endif

void sha1_words(uint32_t h[5], const uint32_t block[16]) {
  switch (path_in_use) {
#ifdef DIGESTS_X86
    case digests_path::sha_instructions: return sha1_blocks_sha_ni(h, block, 1, true);
    case digests_path::avx2: return sha1_blocks_avx2(h, block, 1, true);
    case digests_path::ssse3: return sha1_blocks_ssse3(h, block, 1, true);
#endif
    default: return sha1_words_portable(h, block);
  }
}

void sha1_blocks(uint32_t h[5], const uint8_t* data, size_t blocks) {
  switch (path_in_use) {
#ifdef DIGESTS_X86
    case digests_path::sha_instructions: return sha1_blocks_sha_ni(h, data, blocks, false);
    case digests_path::avx2: return sha1_blocks_avx2(h, data, blocks, false);
    case digests_path::ssse3: return sha1_blocks_ssse3(h, data, blocks, false);
#endif
    default: return sha1_blocks_portable(h, data, blocks);
  }
}

void sha256_blocks(uint32_t h[8], const void* input, size_t blocks, bool words) {
  switch (path_in_use) {
#ifdef DIGESTS_X86
    case digests_path::sha_instructions: return sha256_blocks_sha_ni(h, input, blocks, words);
    case digests_path::avx2: return sha256_blocks_avx2(h, input, blocks, words);
    case digests_path::ssse3: return sha256_blocks_ssse3(h, input, blocks, words);
#endif
    default: return sha256_blocks_portable(h, input, blocks, words);
  }
}

// Appends bytes to the pending words of a SHA context, most significant
// byte first. A word is rewritten when its first byte arrives, so stale
// words never need clearing.
void pack_be(uint32_t block[16], uint32_t num, const uint8_t* data, unsigned length) {
  for (unsigned i = 0; i < length; ++i, ++num) {
    uint32_t shift = 24 - 8 * (num & 3);
    uint32_t byte = uint32_t(data[i]) << shift;
    block[num >> 2] = (num & 3) == 0 ? byte : block[num >> 2] | byte;
  }
}

// Pads the pending words (0x80, zeros, the big-endian 64-bit bit count);
// calls process once or twice on the word buffer.
template <typename Process>
void sha_pad(uint32_t block[16], uint32_t num, uint32_t bits_low, uint32_t bits_high, Process process) {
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
void sha_update(Context* context, const uint8_t* data, unsigned length, PendingBlock pending_block,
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

}  // namespace

void digests_force_portable(bool portable) {
  digests_limit(portable ? digests_path::portable : digests_path::sha_instructions);
}

bool digests_accelerated() { return path_in_use != digests_path::portable; }

void digests_limit(digests_path best) {
  force_portable = best == digests_path::portable;
  path_in_use = best_path(best);
}

digests_path digests_in_use() { return path_in_use; }

void md5_init(md5_context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count[0] = 0;
  context->count[1] = 0;
}

void md5_update(md5_context* context, const uint8_t* data, unsigned length) {
  unsigned pending = (context->count[0] >> 3) & 63;
  add_bits(context->count[0], context->count[1], length);
  if (pending + length < 64) {
    if (length != 0) memcpy(context->buffer + pending, data, length);
    return;
  }
  if (pending != 0) {
    unsigned fill = 64 - pending;
    memcpy(context->buffer + pending, data, fill);
    md5_blocks(context->state, context->buffer, 1);
    data += fill;
    length -= fill;
  }
  md5_blocks(context->state, data, length / 64);
  data += length & ~63u;
  length &= 63;
  if (length != 0) memcpy(context->buffer, data, length);
}

void md5_final(uint8_t digest[16], md5_context* context) {
  unsigned pending = (context->count[0] >> 3) & 63;
  context->buffer[pending++] = 0x80;
  if (pending > 56) {
    memset(context->buffer + pending, 0, 64 - pending);
    md5_blocks(context->state, context->buffer, 1);
    pending = 0;
  }
  memset(context->buffer + pending, 0, 56 - pending);
  store_le32(context->buffer + 56, context->count[0]);
  store_le32(context->buffer + 60, context->count[1]);
  md5_blocks(context->state, context->buffer, 1);
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, context->state[i]);
  memset(context, 0, sizeof *context);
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
  sha_update(
      context, data, length, [context](const uint32_t* block) { sha1_words(context->h, block); },
      [context](const uint8_t* bytes, size_t blocks) { sha1_blocks(context->h, bytes, blocks); });
}

void sha1_final(uint8_t digest[20], sha1_context* context) {
  sha_pad(context->block, context->num, context->bits_low, context->bits_high,
          [context](const uint32_t* block) { sha1_words(context->h, block); });
  for (int i = 0; i < 5; ++i) store_be32(digest + 4 * i, context->h[i]);
  context->num = 0;
}

void sha256_init(sha256_context* context) {
  static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(context->h, initial, sizeof initial);
  context->bits_low = 0;
  context->bits_high = 0;
  context->num = 0;
  context->digest_length = 32;
}

void sha256_update(sha256_context* context, const uint8_t* data, unsigned length) {
  sha_update(
      context, data, length, [context](const uint32_t* block) { sha256_blocks(context->h, block, 1, true); },
      [context](const uint8_t* bytes, size_t blocks) { sha256_blocks(context->h, bytes, blocks, false); });
}

void sha256_final(uint8_t digest[32], sha256_context* context) {
  sha_pad(context->block, context->num, context->bits_low, context->bits_high,
          [context](const uint32_t* block) { sha256_blocks(context->h, block, 1, true); });
  // A digest length beyond the eight words would read past h.
  uint32_t length = context->digest_length < 32 ? context->digest_length : 32;
  uint8_t full[32];
  for (int i = 0; i < 8; ++i) store_be32(full + 4 * i, context->h[i]);
  memcpy(digest, full, length);
  context->num = 0;
}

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

// Plain C++ for any processor; on x86-64 the assembly loop below is used
// unless the portable routines are forced.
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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RC4_X86_64 1

// Byte I of a block of eight whose x indices start at xi (a multiple of 8, so
// they do not wrap). The next s[x] is loaded before the exchange is stored,
// so that the load never waits on the store's address; when the exchange did
// write that entry (y == xi + I + 1) the branch to the fix-up takes tx
// instead. Each keystream byte is merged into the low byte of k, which turns
// right by eight bits before the next. s[y] is read by its low byte, as are
// all indices, so that no entry can index past the table.
#define RC4_STEP(I, TX, TN, KEY)                   \
  "addb %b[" #TX "], %b[y]\n\t"                    \
  "movl " #I "*4+4(%[s],%[xi],4), %k[" #TN "]\n\t" \
  "movzbl (%[s],%[y],4), %k[ty]\n\t"               \
  "movl %k[" #TX "], (%[s],%[y],4)\n\t"            \
  "movl %k[ty], " #I "*4(%[s],%[xi],4)\n\t"        \
  "leal " #I "+1(%[xi]), %k[t]\n\t"                \
  "cmpl %k[t], %k[y]\n\t"                          \
  "je 1" #I "f\n\t"                                \
  "2" #I ":\n\t"                                   \
  "addb %b[" #TX "], %b[ty]\n\t" KEY
#define RC4_FIRST_KEY "movzbl (%[s],%[ty],4), %k[k]\n\t"
#define RC4_NEXT_KEY "rorq $8, %[k]\n\tmovb (%[s],%[ty],4), %b[k]\n\t"
#define RC4_FIXUP(I, TX, TN)          \
  "1" #I ":\n\t"                      \
  "movl %k[" #TX "], %k[" #TN "]\n\t" \
  "jmp 2" #I "b\n\t"

// Whole blocks of eight bytes from x + 1 = xi, a multiple of 8: the last byte
// of a block loads the next block's first s[x] in the plain order, after its
// exchange, since that index may wrap to 0.
void rc4_blocks_x86_64(uint32_t* s, uint64_t& xi, uint64_t& y, uint64_t blocks, const uint8_t*& input,
                       uint8_t*& output) {
  uint64_t tx = s[xi], tn, ty, t, k = 0;
  uint64_t next = xi;
  asm("3:\n\t"
      RC4_STEP(0, tx, tn, RC4_FIRST_KEY) RC4_STEP(1, tn, tx, RC4_NEXT_KEY) RC4_STEP(2, tx, tn, RC4_NEXT_KEY)
      RC4_STEP(3, tn, tx, RC4_NEXT_KEY) RC4_STEP(4, tx, tn, RC4_NEXT_KEY) RC4_STEP(5, tn, tx, RC4_NEXT_KEY)
      RC4_STEP(6, tx, tn, RC4_NEXT_KEY)
      "addb %b[tn], %b[y]\n\t"
      "movzbl (%[s],%[y],4), %k[ty]\n\t"
      "movl %k[tn], (%[s],%[y],4)\n\t"
      "movl %k[ty], 7*4(%[s],%[xi],4)\n\t"
      "addb $8, %b[next]\n\t"
      "movl (%[s],%[next],4), %k[tx]\n\t"
      "addb %b[tn], %b[ty]\n\t"
      "rorq $8, %[k]\n\t"
      "movb (%[s],%[ty],4), %b[k]\n\t"
      "rorq $8, %[k]\n\t"
      "xorq (%[in]), %[k]\n\t"
      "movq %[k], (%[out])\n\t"
      "movq %[next], %[xi]\n\t"
      "leaq 8(%[in]), %[in]\n\t"
      "leaq 8(%[out]), %[out]\n\t"
      "decq %[blocks]\n\t"
      "jnz 3b\n\t"
      "jmp 4f\n\t"
      RC4_FIXUP(0, tx, tn) RC4_FIXUP(1, tn, tx) RC4_FIXUP(2, tx, tn) RC4_FIXUP(3, tn, tx) RC4_FIXUP(4, tx, tn)
      RC4_FIXUP(5, tn, tx) RC4_FIXUP(6, tx, tn)
      "4:\n\t"
      : [y] "+r"(y), [k] "+r"(k), [tx] "+r"(tx), [tn] "=&r"(tn), [ty] "=&r"(ty), [t] "=&r"(t), [xi] "+r"(xi),
        [next] "+r"(next), [in] "+r"(input), [out] "+r"(output), [blocks] "+r"(blocks)
      : [s] "r"(s)
      : "memory", "cc");
}
#undef RC4_STEP
#undef RC4_FIRST_KEY
#undef RC4_NEXT_KEY
#undef RC4_FIXUP

inline uint8_t rc4_byte(uint32_t* s, uint64_t& x, uint64_t& y) {
  x = (x + 1) & 0xff;
  uint32_t tx = s[x];
  y = (y + tx) & 0xff;
  uint32_t ty = s[y];
  s[y] = tx;
  s[x] = ty;
  return uint8_t(s[(tx + ty) & 0xff]);
}

void rc4_crypt_x86_64(rc4_state* state, unsigned length, const uint8_t* input, uint8_t* output) {
  uint32_t* s = state->s;
  uint64_t x = state->x & 0xff, y = state->y & 0xff;
  for (; length > 0 && ((x + 1) & 7) != 0; --length) *output++ = uint8_t(*input++ ^ rc4_byte(s, x, y));
  if (length >= 8) {
    uint64_t xi = (x + 1) & 0xff;
    rc4_blocks_x86_64(s, xi, y, length / 8, input, output);
    x = (xi - 1) & 0xff;
    length &= 7;
  }
  for (; length > 0; --length) *output++ = uint8_t(*input++ ^ rc4_byte(s, x, y));
  state->x = uint32_t(x);
  state->y = uint32_t(y);
}
#endif

}  // namespace

void rc4_crypt(rc4_state* state, unsigned length, const uint8_t* input, uint8_t* output) {
#ifdef RC4_X86_64
  if (!force_portable) return rc4_crypt_x86_64(state, length, input, output);
#endif
  rc4_crypt_portable(state, length, input, output);
}
