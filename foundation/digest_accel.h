// The block routines that SHA-1 and SHA-256 hash through and RC4's keystream
// loop, as one table that digest_accel.cpp fills from what the processor has
// and the limit digests_limit sets. Internal to the digest files.
#pragma once
#include <cstddef>
#include <cstdint>

#include "foundation/digests.h"

struct digest_routines {
  // One block from a SHA-1 context's pending words.
  void (*sha1_words)(uint32_t h[5], const uint32_t block[16]);
  // Whole SHA-1 blocks straight from the caller's bytes.
  void (*sha1_blocks)(uint32_t h[5], const uint8_t* data, size_t blocks);
  // SHA-256 blocks from the context's words (words true) or the caller's bytes.
  void (*sha256_blocks)(uint32_t h[8], const void* input, size_t blocks, bool words);
  void (*rc4_crypt)(rc4_state* state, unsigned length, const uint8_t* input, uint8_t* output);
};

// The routines in use: the portable ones until start-up has chosen, so that
// a digest taken even before that is right.
extern digest_routines digest_routines_in_use;

// The portable routines, each beside its algorithm (sha1.cpp, sha256.cpp,
// rc4.cpp): for any processor, and what the choice falls back to.
void sha1_words_portable(uint32_t h[5], const uint32_t block[16]);
void sha1_blocks_portable(uint32_t h[5], const uint8_t* data, size_t blocks);
void sha256_blocks_portable(uint32_t h[8], const void* input, size_t blocks, bool words);
void rc4_crypt_portable(rc4_state* state, unsigned length, const uint8_t* input, uint8_t* output);
