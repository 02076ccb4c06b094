// MD5 (RFC 1321), SHA-1 and SHA-256 (FIPS 180-4) and the RC4 stream cipher.
// Used by step data decoding and by the websocket handshake (accept value).
// Calling order: init, any number of updates, final. md5_final zeroes its
// context; the SHA finals set num to 0 and leave the rest, so re-init to reuse.
// One source file per algorithm; the processor-specific routines and their
// selection are in digest_accel.cpp.
#pragma once
#include <cstdint>

struct md5_context {
  uint32_t state[4];   // chaining values A, B, C, D
  uint32_t count[2];   // input bits so far mod 2^64, low word first
  uint8_t buffer[64];  // pending input: (count[0] / 8) mod 64 bytes
};

struct sha1_context {
  uint32_t h[5];        // chaining values H0..H4
  uint32_t bits_low;    // input bits so far, low 32 bits
  uint32_t bits_high;   // high 32 bits
  uint32_t block[16];   // pending bytes packed big-endian into words
  uint32_t num;         // pending bytes, 0..63
};

struct sha256_context {
  uint32_t h[8];
  uint32_t bits_low;
  uint32_t bits_high;
  uint32_t block[16];
  uint32_t num;
  uint32_t digest_length;  // 32
};

struct rc4_state {
  uint32_t x;
  uint32_t y;
  uint32_t s[256];
};

void md5_init(md5_context* context);
void md5_update(md5_context* context, const uint8_t* data, unsigned length);
void md5_final(uint8_t digest[16], md5_context* context);

void sha1_init(sha1_context* context);
void sha1_update(sha1_context* context, const uint8_t* data, unsigned length);
void sha1_final(uint8_t digest[20], sha1_context* context);

void sha256_init(sha256_context* context);
void sha256_update(sha256_context* context, const uint8_t* data, unsigned length);
void sha256_final(uint8_t digest[32], sha256_context* context);

// A key_length of 0 schedules as the one-byte key NUL (key is not read).
void rc4_set_key(rc4_state* state, unsigned key_length, const uint8_t* key);
// input and output may be the same buffer.
void rc4_crypt(rc4_state* state, unsigned length, const uint8_t* input, uint8_t* output);

// SHA-1 and SHA-256 use the processor's SHA instructions where it has them.
// Forcing the portable block routines lets tests compare both paths; the
// same holds for RC4's x86-64 assembly loop.
void digests_force_portable(bool portable);
// True when the accelerated routines are in use (present and not forced off).
bool digests_accelerated();

// The SHA-1 and SHA-256 block routines, slowest first. Without the SHA
// instructions, the vector ones are the accelerated routines.
enum class digests_path {
  portable,          // plain C++, any processor
  ssse3,             // message schedule four words at a time in SSSE3 registers
  avx2,              // the same in AVX encoding, scalar rotations by BMI2
  sha_instructions,  // the SHA extensions
};
// Uses the fastest routines present that are not above best. Forcing the
// portable routines is the same as digests_limit(digests_path::portable);
// lifting the force, digests_limit(digests_path::sha_instructions).
void digests_limit(digests_path best);
// The routines in use for SHA-1 and SHA-256.
digests_path digests_in_use();
