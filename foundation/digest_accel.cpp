// The processor-specific block routines of SHA-1 and SHA-256 (the SHA
// instructions, SSSE3, AVX2 with BMI2) and RC4's x86-64 keystream loop, and
// the one place that chooses among them and the portable routines.
#include <cstddef>
#include <cstring>

#include "foundation/digest_accel.h"
#include "foundation/digest_common.h"
#include "foundation/digests.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define DIGESTS_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

using namespace digest_detail;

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

#ifdef DIGESTS_X86
// SHA-1's two entries of the table, from one routine per path.
template <void (*Blocks)(uint32_t*, const void*, size_t, bool)>
void sha1_words_by(uint32_t h[5], const uint32_t block[16]) {
  Blocks(h, block, 1, true);
}

template <void (*Blocks)(uint32_t*, const void*, size_t, bool)>
void sha1_bytes_by(uint32_t h[5], const uint8_t* data, size_t blocks) {
  Blocks(h, data, blocks, false);
}
#endif

constexpr digest_routines PORTABLE = {sha1_words_portable, sha1_blocks_portable, sha256_blocks_portable,
                                      rc4_crypt_portable};

// The SHA routines of that path; RC4's assembly loop unless it is barred.
digest_routines routines_for(digests_path sha_path, bool rc4_assembly) {
  digest_routines routines = PORTABLE;
#ifdef RC4_X86_64
  if (rc4_assembly) routines.rc4_crypt = rc4_crypt_x86_64;
#else
  (void)rc4_assembly;
#endif
  switch (sha_path) {
#ifdef DIGESTS_X86
    case digests_path::sha_instructions:
      routines.sha1_words = sha1_words_by<sha1_blocks_sha_ni>;
      routines.sha1_blocks = sha1_bytes_by<sha1_blocks_sha_ni>;
      routines.sha256_blocks = sha256_blocks_sha_ni;
      break;
    case digests_path::avx2:
      routines.sha1_words = sha1_words_by<sha1_blocks_avx2>;
      routines.sha1_blocks = sha1_bytes_by<sha1_blocks_avx2>;
      routines.sha256_blocks = sha256_blocks_avx2;
      break;
    case digests_path::ssse3:
      routines.sha1_words = sha1_words_by<sha1_blocks_ssse3>;
      routines.sha1_blocks = sha1_bytes_by<sha1_blocks_ssse3>;
      routines.sha256_blocks = sha256_blocks_ssse3;
      break;
#endif
    default: break;
  }
  return routines;
}

digests_path path_in_use = digests_path::portable;

}  // namespace

digest_routines digest_routines_in_use = PORTABLE;

// SHA-1 and SHA-256 take the fastest routines present and not above the
// limit; RC4's assembly loop gives way to its portable one only at the
// lowest limit.
void digests_limit(digests_path best) {
  path_in_use = best_path(best);
  digest_routines_in_use = routines_for(path_in_use, best != digests_path::portable);
}

namespace {

// The choice at start-up, made after PATH_PRESENT above is filled.
struct start_up_choice {
  start_up_choice() { digests_limit(digests_path::sha_instructions); }
} const CHOSEN;

}  // namespace

void digests_force_portable(bool portable) {
  digests_limit(portable ? digests_path::portable : digests_path::sha_instructions);
}

bool digests_accelerated() { return path_in_use != digests_path::portable; }

digests_path digests_in_use() { return path_in_use; }
