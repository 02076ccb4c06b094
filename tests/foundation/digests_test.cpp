/*
 * Checks MD5, SHA-1, SHA-256 and RC4 against published vectors, plain reference code and, where
 * HAVE_OPENSSL is defined, OpenSSL. The helpers digest and rc4 run a whole init, update and final
 * or key and crypt sequence, optionally in pieces, so a test can show that splitting the input
 * changes nothing. Which block routines run is a setting shared by the whole process and changed
 * with digests_limit; tests that lower it must raise it again. The BothPaths tests run once per
 * routine set and are skipped where the processor lacks it, while other tests look inside the
 * contexts, whose layout they pin down.
 */
#include "foundation/digests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

namespace {

using bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

bytes from_hex(const std::string& text) {
  bytes out;
  // Two digits make one byte, high half first, so "0102030405" gives five bytes. A single digit
  // left at the end is dropped, and stoi throws if a pair does not start with a hex digit.
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

bytes as_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

bytes random_bytes(size_t n, uint32_t seed) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated from the length
  // and seed alone.
  std::mt19937 generator(seed);
  bytes out(n);
  for (auto& b : out) b = uint8_t(generator());
  return out;
}

// The values index NAMES and SIZES below, so the three must keep the same order.
enum algorithm { MD5, SHA1, SHA256 };
const char* const NAMES[] = {"MD5", "SHA-1", "SHA-256"};
const size_t SIZES[] = {16, 20, 32};

// The digest of data fed in the given pieces (their sizes, repeated until the
// data is used up; none: one update with everything).
std::string digest(algorithm a, const bytes& data, const std::vector<size_t>& pieces = {}) {
  // 32 bytes hold the longest of the three digests; SIZES decides how many are turned into text.
  // Only the context of the chosen algorithm is initialised and used.
  uint8_t out[32];
  md5_context md5;
  sha1_context sha1;
  sha256_context sha256;
  if (a == MD5) md5_init(&md5);
  if (a == SHA1) sha1_init(&sha1);
  if (a == SHA256) sha256_init(&sha256);
  auto update = [&](const uint8_t* p, size_t n) {
    if (a == MD5) md5_update(&md5, p, unsigned(n));
    if (a == SHA1) sha1_update(&sha1, p, unsigned(n));
    if (a == SHA256) sha256_update(&sha256, p, unsigned(n));
  };
  if (pieces.empty()) update(data.data(), data.size());
  // The piece sizes are reused in a cycle and the last one is cut to what is left: 100 bytes in
  // pieces of {37} go in as 37, 37 and 26. Empty data with pieces given means no update at all. At
  // least one size must be above zero, or the loop would not end.
  for (size_t at = 0, k = 0; !pieces.empty() && at < data.size(); ++k) {
    size_t n = std::min(pieces[k % pieces.size()], data.size() - at);
    update(data.data() + at, n);
    at += n;
  }
  if (a == MD5) md5_final(out, &md5);
  if (a == SHA1) sha1_final(out, &sha1);
  if (a == SHA256) sha256_final(out, &sha256);
  return hex(out, SIZES[a]);
}

const digests_path PATHS[] = {digests_path::portable, digests_path::ssse3, digests_path::avx2,
                              digests_path::sha_instructions};

// Runs a test body on each of the SHA block routines the processor has (and
// RC4's portable loop beside its assembly one); the others are skipped.
class BothPaths : public ::testing::TestWithParam<digests_path> {
 protected:
  // The limit selects the fastest routines at or below the parameter, so getting something else
  // back means the wanted ones are absent. Skipping here keeps the test body from running a slower
  // path under the wrong name.
  void SetUp() override {
    digests_limit(GetParam());
    if (digests_in_use() != GetParam()) GTEST_SKIP() << "this processor lacks these routines";
  }
  // The limit outlives the test, so it is raised to the top again. googletest calls this after a
  // skipped SetUp too.
  void TearDown() override { digests_limit(digests_path::sha_instructions); }
};

// googletest puts this text into the test's name, where it allows only letters, digits and
// underscores and needs each name to be different.
std::string path_name(const ::testing::TestParamInfo<digests_path>& info) {
  switch (info.param) {
    case digests_path::portable: return "Portable";
    case digests_path::ssse3: return "Ssse3";
    case digests_path::avx2: return "Avx2";
    case digests_path::sha_instructions: return "ShaInstructions";
  }
  return "Unknown";
}

struct vector_case {
  const char* source;
  algorithm a;
  std::string input;
  const char* expected;
};

// Must stay above VECTORS, which copies it during its own initialisation; within one source file
// such objects are initialised in order of definition. A million bytes are exactly 15625 blocks of
// 64, so the padding fills a block by itself.
const std::string MILLION_A(1000000, 'a');

const vector_case VECTORS[] = {
    {"RFC 1321 A.5", MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"RFC 1321 A.5", MD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"RFC 1321 A.5", MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"RFC 1321 A.5", MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"RFC 1321 A.5", MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"RFC 1321 A.5", MD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"RFC 1321 A.5", MD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"FIPS 180-4 example, one block", SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"FIPS 180-4 example, two blocks (448 bits)", SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"FIPS 180-4 example, one million 'a'", SHA1, MILLION_A, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"NIST SHA1ShortMsg, Len = 0", SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"FIPS 180-4 example, one block", SHA256, "abc",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"FIPS 180-4 example, two blocks (448 bits)", SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"FIPS 180-4 example, one million 'a'", SHA256, MILLION_A,
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"NIST SHA256ShortMsg, Len = 0", SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
};

TEST_P(BothPaths, PublishedVectors) {
  for (const auto& v : VECTORS) {
    // The message shows at most 40 characters of the input, which keeps a failure of the
    // million-byte vector readable.
    EXPECT_EQ(digest(v.a, as_bytes(v.input)), v.expected)
        << NAMES[v.a] << " of \"" << v.input.substr(0, 40) << "\" (" << v.source << ")";
  }
}

// Pending bytes: none, fewer than a block, exactly 55/56 (padding fits in one
// final block or needs a second), and whole blocks.
TEST_P(BothPaths, AnyChunkingEqualsOneUpdate) {
  // The mixed list crosses block edges in different ways: 3 and 61 fill a block together, 64 is a
  // block by itself, 1 stays pending, and 127 first supplies the missing 63 bytes and then a whole
  // block.
  const std::vector<std::vector<size_t>> chunkings = {{1}, {55}, {56}, {63}, {64}, {65}, {3, 61, 64, 1, 127}};
  // Padding adds one marker byte and an eight-byte length. 55 + 9 is 64 and fits in one block, 56
  // + 9 is 65 and does not; 119 and 120 repeat this edge after a full block.
  for (size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000}) {
    bytes data = random_bytes(length, uint32_t(length));
    for (algorithm a : {MD5, SHA1, SHA256}) {
      std::string whole = digest(a, data);
      for (const auto& pieces : chunkings) {
        EXPECT_EQ(digest(a, data, pieces), whole) << NAMES[a] << " length " << length << " pieces of " << pieces[0];
      }
    }
  }
}

TEST(Digests, EveryPathAgreesWithThePortableOne) {
  for (digests_path path : PATHS) {
    digests_limit(path);
    if (digests_in_use() != path) continue;
    for (size_t length = 0; length <= 300; ++length) {
      bytes data = random_bytes(length, 7 * uint32_t(length) + 1);
      for (algorithm a : {SHA1, SHA256}) {
        // digest uses whatever routines are in force, so the limit goes down for the reference
        // value and back up before the path under test is run.
        digests_limit(digests_path::portable);
        std::string portable = digest(a, data, {37});
        digests_limit(path);
        EXPECT_EQ(digest(a, data, {37}), portable) << NAMES[a] << " length " << length << " path " << int(path);
      }
    }
  }
  digests_limit(digests_path::sha_instructions);
}

// A limit takes the fastest routines present at or below it; forcing the
// portable routines and lifting the force are limits too.
TEST(Digests, LimitTakesTheFastestPresentPath) {
  digests_limit(digests_path::sha_instructions);
  const digests_path best = digests_in_use();
  for (digests_path limit : PATHS) {
    digests_limit(limit);
    digests_path used = digests_in_use();
    EXPECT_LE(int(used), int(limit));
    EXPECT_LE(int(used), int(best));
    EXPECT_EQ(digests_accelerated(), used != digests_path::portable);
    // Tries each path between the one chosen and the limit. If asking for one of them puts it in
    // use, it was present and should have been chosen already. With a limit of avx2 and portable
    // in use, ssse3 and avx2 are both tried.
    for (int faster = int(used) + 1; faster <= int(limit); ++faster) {
      digests_limit(digests_path(faster));
      EXPECT_NE(digests_in_use(), digests_path(faster)) << "path " << faster << " is present but not used";
    }
  }
  digests_limit(digests_path::avx2);
  // Lifting the force does not bring back the avx2 limit set just before; the best path present is
  // expected again.
  digests_force_portable(true);
  EXPECT_EQ(digests_in_use(), digests_path::portable);
  EXPECT_FALSE(digests_accelerated());
  digests_force_portable(false);
  EXPECT_EQ(digests_in_use(), best);
}

TEST(Digests, EmptyUpdateChangesNothing) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  md5_context m;
  md5_init(&m);
  md5_update(&m, abc, 3);
  // Comparing a copy of the whole context also catches a change to fields that would not show in
  // the digest. The SHA calls below pass a null pointer along with the zero length.
  md5_context m_before = m;
  md5_update(&m, abc, 0);
  EXPECT_EQ(memcmp(&m, &m_before, sizeof m), 0);

  sha1_context s;
  sha1_init(&s);
  sha1_update(&s, abc, 3);
  sha1_context s_before = s;
  sha1_update(&s, nullptr, 0);
  EXPECT_EQ(memcmp(&s, &s_before, sizeof s), 0);

  sha256_context t;
  sha256_init(&t);
  sha256_update(&t, abc, 3);
  sha256_context t_before = t;
  sha256_update(&t, nullptr, 0);
  EXPECT_EQ(memcmp(&t, &t_before, sizeof t), 0);
}

TEST(Digests, Md5ContextLayoutAndFinalZeroesIt) {
  md5_context c;
  md5_init(&c);
  EXPECT_EQ(c.state[0], 0x67452301u);
  EXPECT_EQ(c.state[3], 0x10325476u);
  bytes data = random_bytes(70, 3);
  md5_update(&c, data.data(), 70);
  // The count is in bits: 70 bytes are 560. One block of 64 has been hashed and 6 bytes wait at
  // the start of the buffer.
  EXPECT_EQ(c.count[0], 70u * 8);
  EXPECT_EQ(c.count[1], 0u);
  EXPECT_EQ(memcmp(c.buffer, data.data() + 64, 6), 0);  // (count[0] / 8) mod 64 pending bytes

  uint8_t out[16];
  md5_final(out, &c);
  md5_context zero;
  memset(&zero, 0, sizeof zero);
  // MD5's final wipes the whole context, so md5_init has to come before any further use. The SHA
  // finals differ, as a later test shows.
  EXPECT_EQ(memcmp(&c, &zero, sizeof c), 0);
}

TEST(Digests, BitCountsCarryIntoTheHighWord) {
  const uint8_t one = 'x';
  md5_context m;
  md5_init(&m);
  // Setting the counter by hand avoids feeding half a gigabyte. Adding 8 bits to 0xfffffff8 gives
  // 2^32, so the low word becomes 0 and the high word 1.
  m.count[0] = 0xfffffff8u;  // as after 2^29 - 1 bytes
  md5_update(&m, &one, 1);
  EXPECT_EQ(m.count[0], 0u);
  EXPECT_EQ(m.count[1], 1u);

  sha1_context s;
  sha1_init(&s);
  // Starts one byte earlier than the MD5 case, so the first update must reach 0xfffffff8 without a
  // carry and only the second one may carry.
  s.bits_low = 0xfffffff0u;
  sha1_update(&s, &one, 1);
  EXPECT_EQ(s.bits_low, 0xfffffff8u);
  EXPECT_EQ(s.bits_high, 0u);
  sha1_update(&s, &one, 1);
  EXPECT_EQ(s.bits_low, 0u);
  EXPECT_EQ(s.bits_high, 1u);

  sha256_context t;
  sha256_init(&t);
  t.bits_low = 0xfffffff8u;
  sha256_update(&t, &one, 1);
  EXPECT_EQ(t.bits_low, 0u);
  EXPECT_EQ(t.bits_high, 1u);
}

TEST(Digests, ShaPendingBytesArePackedBigEndian) {
  const uint8_t text[] = "abcdefg";
  sha1_context s;
  sha1_init(&s);
  memset(s.block, 0xee, sizeof s.block);  // stale words must not leak into the packing
  // The split after three bytes lies inside a word, so the second update has to add 'd' to a word
  // that already holds 'a', 'b' and 'c'.
  sha1_update(&s, text, 3);
  sha1_update(&s, text + 3, 4);
  EXPECT_EQ(s.num, 7u);
  EXPECT_EQ(s.block[0], 0x61626364u);
  // Only 'e', 'f' and 'g' have arrived in this word. The mask leaves out its low byte, whose
  // content is not fixed until another byte comes or the padding is written.
  EXPECT_EQ(s.block[1] & 0xffffff00u, 0x65666700u);

  sha256_context t;
  sha256_init(&t);
  EXPECT_EQ(t.digest_length, 32u);
  sha256_update(&t, text, 5);
  EXPECT_EQ(t.num, 5u);
  EXPECT_EQ(t.block[0], 0x61626364u);
  EXPECT_EQ(t.block[1] & 0xff000000u, 0x65000000u);
}

// Whole blocks are hashed from the caller's bytes; only a partial block is
// copied into the context.
TEST(Digests, WholeBlocksAreNotCopied) {
  bytes data = random_bytes(128, 9);
  md5_context m;
  md5_init(&m);
  // The fill pattern works as a detector: 128 bytes are exactly two blocks, so nothing stays
  // pending and a single changed byte in the buffer would reveal a copy.
  memset(m.buffer, 0xa5, sizeof m.buffer);
  md5_update(&m, data.data(), 128);
  for (uint8_t b : m.buffer) ASSERT_EQ(b, 0xa5);

  sha1_context s;
  sha1_init(&s);
  memset(s.block, 0xa5, sizeof s.block);
  sha1_update(&s, data.data(), 128);
  for (uint32_t w : s.block) ASSERT_EQ(w, 0xa5a5a5a5u);
  EXPECT_EQ(s.num, 0u);
}

TEST(Digests, ShaFinalsClearNumAndKeepTheRest) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  uint8_t out[32];
  sha1_context s;
  sha1_init(&s);
  sha1_update(&s, abc, 3);
  sha1_final(out, &s);
  EXPECT_EQ(s.num, 0u);
  // Three bytes are 24 bits. The count still covers the message alone after final, so the padding
  // must not be added to it.
  EXPECT_EQ(s.bits_low, 24u);
  EXPECT_EQ(s.h[0], 0xa9993e36u);  // the chaining values are the digest
  EXPECT_EQ(s.h[4], 0x9cd0d89du);

  sha256_context t;
  sha256_init(&t);
  sha256_update(&t, abc, 3);
  sha256_final(out, &t);
  EXPECT_EQ(t.num, 0u);
  EXPECT_EQ(t.bits_low, 24u);
  EXPECT_EQ(t.h[0], 0xba7816bfu);
  EXPECT_EQ(t.digest_length, 32u);
}

// RC4 as published, one byte at a time, straight from the definition.
bytes reference_rc4(const bytes& key, const bytes& data) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    // The key repeats over the 256 steps, so it must hold at least one byte; an empty one would
    // divide by zero in the remainder.
    j = (j + s[i] + key[i % key.size()]) & 255;
    std::swap(s[i], s[j]);
  }
  bytes out(data.size());
  for (size_t n = 0, x = 0, y = 0; n < data.size(); ++n) {
    // x moves before it is used, so the first byte uses entry 1, not entry 0. The output index is
    // summed after the exchange, from the two entries just swapped.
    x = (x + 1) & 255;
    y = (y + s[x]) & 255;
    std::swap(s[x], s[y]);
    out[n] = uint8_t(data[n] ^ s[(s[x] + s[y]) & 255]);
  }
  return out;
}

bytes rc4(const bytes& key, const bytes& data, const std::vector<size_t>& pieces = {}) {
  // One state serves all the pieces, so each call goes on where the last one stopped. As in
  // digest, the sizes repeat in a cycle and need at least one above zero.
  rc4_state state;
  rc4_set_key(&state, unsigned(key.size()), key.data());
  bytes out(data.size());
  size_t at = 0;
  for (size_t k = 0; at < data.size(); ++k) {
    size_t n = pieces.empty() ? data.size() : std::min(pieces[k % pieces.size()], data.size() - at);
    rc4_crypt(&state, unsigned(n), data.data() + at, out.data() + at);
    at += n;
  }
  return out;
}

struct keystream_case {
  const char* key;
  size_t offset;
  const char* expected;
};

// RFC 6229 section 2: keystream bytes at the given offsets.
const keystream_case KEYSTREAMS[] = {
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {"0102030405", 1520, "3294f744d8f9790507e70f62e5bbceea"},
    {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f10", 752, "c5ecf88de897fd57fed301701b82a259"},
    {"0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
    {"833222772a", 0, "80ad97bdc973df8a2e879e92a497efda"},
    {"833222772a", 1008, "6da453dbf81e82334a3d8866cb50a1e3"},
    {"833222772a", 4096, "bf42c3018c2f7c66bfde524975768115"},
};

TEST(Rc4, Rfc6229Keystream) {
  for (const auto& v : KEYSTREAMS) {
    // RC4 xors its keystream with the data, so encrypting zeros yields the keystream itself. It
    // cannot jump ahead, so the bytes before the offset are produced too: offset 4096 takes 4112
    // bytes.
    bytes zeros(v.offset + 16, 0);
    bytes stream = rc4(from_hex(v.key), zeros);
    EXPECT_EQ(hex(stream.data() + v.offset, 16), v.expected) << "key " << v.key << " offset " << v.offset;
  }
}

TEST(Rc4, ClassicExamples) {
  struct example {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const example examples[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const auto& e : examples) {
    bytes out = rc4(as_bytes(e.key), as_bytes(e.plain));
    EXPECT_EQ(hex(out.data(), out.size()), e.cipher) << "key " << e.key;
  }
}

// Any split of the data continues one keystream; chunk sizes move x across
// its wrap at every phase, including unaligned input and output.
TEST(Rc4, PiecesContinueOneKeystream) {
  bytes key = random_bytes(13, 5);
  bytes data = random_bytes(1200, 6);
  bytes expected = reference_rc4(key, data);
  EXPECT_EQ(rc4(key, data), expected);
  // After the first piece x equals its length modulo 256, so going up to 300 starts the second
  // call at each possible x, including those past the wrap. Zero stands for the whole input in one
  // call.
  for (size_t half = 0; half <= 300; ++half) {
    ASSERT_EQ(rc4(key, data, {half == 0 ? data.size() : half, data.size()}), expected) << "first piece " << half;
  }
  for (size_t piece : {1, 3, 7, 8, 9, 15, 16, 17, 63, 249}) {
    EXPECT_EQ(rc4(key, data, {piece}), expected) << "pieces of " << piece;
  }
}

TEST(Rc4, UnalignedBuffersAndInPlace) {
  bytes key = as_bytes("alignment");
  bytes data = random_bytes(100, 8);
  bytes expected = reference_rc4(key, data);
  for (size_t in_offset = 0; in_offset < 8; ++in_offset) {
    for (size_t out_offset = 0; out_offset < 8; ++out_offset) {
      // 100 bytes of data plus an offset of up to 7 need 107, so neither buffer is overrun at the
      // largest offset.
      bytes in(108), out(108);
      memcpy(in.data() + in_offset, data.data(), data.size());
      rc4_state state;
      rc4_set_key(&state, unsigned(key.size()), key.data());
      rc4_crypt(&state, 100, in.data() + in_offset, out.data() + out_offset);
      ASSERT_EQ(bytes(out.begin() + long(out_offset), out.begin() + long(out_offset) + 100), expected)
          << in_offset << " " << out_offset;
    }
  }
  rc4_state state;
  rc4_set_key(&state, unsigned(key.size()), key.data());
  bytes in_place = data;
  rc4_crypt(&state, unsigned(in_place.size()), in_place.data(), in_place.data());
  EXPECT_EQ(in_place, expected);
}

TEST(Rc4, DecryptOfEncryptGivesTheInput) {
  for (size_t length : {0, 1, 8, 255, 256, 257, 1000}) {
    // The key length runs from 1 to 40 and is never zero: length 255 gives 16 and length 1000
    // gives 1.
    bytes key = random_bytes(1 + length % 40, uint32_t(length));
    bytes data = random_bytes(length, uint32_t(length) + 100);
    EXPECT_EQ(rc4(key, rc4(key, data)), data) << "length " << length;
  }
}

TEST(Rc4, StateAfterTheScheduleAndAfterCrypting) {
  const uint8_t key[] = {1, 2, 3};
  rc4_state state;
  rc4_set_key(&state, 3, key);
  EXPECT_EQ(state.x, 0u);
  EXPECT_EQ(state.y, 0u);
  // The schedule only swaps entries, so the table must remain a permutation of 0 to 255. All 256
  // values seen in 256 entries means that each occurs exactly once.
  std::vector<bool> seen(256);
  for (uint32_t v : state.s) {
    ASSERT_LT(v, 256u);
    seen[v] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
  uint8_t data[300] = {};
  rc4_crypt(&state, 300, data, data);
  // x advances by one per byte and wraps at 256, so 300 bytes from 0 leave it at 44.
  EXPECT_EQ(state.x, 300u % 256);
  EXPECT_LT(state.y, 256u);
}

// An empty key schedules as the one-byte key NUL (the same as any all-NUL key).
TEST(Rc4, EmptyKeyIsOneNulByte) {
  bytes data = random_bytes(40, 11);
  rc4_state state;
  rc4_set_key(&state, 0, nullptr);
  bytes out(40);
  rc4_crypt(&state, 40, data.data(), out.data());
  EXPECT_EQ(out, reference_rc4({0}, data));
  EXPECT_EQ(out, reference_rc4({0, 0, 0, 0}, data));
}

// The definition, one byte at a time, on a state of the same layout.
void reference_crypt(rc4_state& state, const uint8_t* in, uint8_t* out, size_t n) {
  // Unlike reference_rc4 it takes a state already keyed and leaves it advanced, so a test can
  // compare the state after a call as well as the output.
  for (size_t i = 0; i < n; ++i) {
    state.x = (state.x + 1) & 255;
    state.y = (state.y + state.s[state.x]) & 255;
    std::swap(state.s[state.x], state.s[state.y]);
    out[i] = uint8_t(in[i] ^ state.s[(state.s[state.x] + state.s[state.y]) & 255]);
  }
}

void expect_same_state(const rc4_state& got, const rc4_state& want, const std::string& where) {
  // Equal output alone is not enough: a wrong table entry may not show until a later call.
  // Comparing field by field also keeps any padding in the struct out of it.
  EXPECT_EQ(got.x, want.x) << where;
  EXPECT_EQ(got.y, want.y) << where;
  EXPECT_TRUE(std::equal(std::begin(got.s), std::end(got.s), std::begin(want.s))) << where;
}

// Two calls in a row at lengths around the block size and beyond a table's
// worth, on buffers at every offset, separate and in place: each call starts
// x at another phase, and output and state must follow the definition.
TEST_P(BothPaths, Rc4LongInputsFollowTheDefinition) {
  bytes key = random_bytes(16, 21);
  bytes data = random_bytes(2 * 4099 + 8, 22);
  const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 63, 255, 256, 257, 1023, 4096, 4099};
  for (size_t first : lengths) {
    for (size_t second : lengths) {
      for (size_t offset = 0; offset < 8; offset += 3) {
        std::string where = std::to_string(first) + "+" + std::to_string(second) + " at " + std::to_string(offset);
        rc4_state state, want;
        rc4_set_key(&state, unsigned(key.size()), key.data());
        want = state;
        // The eight spare bytes leave room for the shifted starts below, which are at most 7.
        bytes expected(first + second), in(first + second + 8), out(first + second + 8);
        memcpy(in.data() + offset, data.data(), first + second);
        reference_crypt(want, data.data(), expected.data(), first + second);
        bool in_place = offset == 3;
        // Offset 3 encrypts in place. The others write to a separate buffer with a different
        // alignment: input offset 0 goes to output offset 7, and 6 goes to 1.
        uint8_t* target = in_place ? in.data() + offset : out.data() + 7 - offset;
        rc4_crypt(&state, unsigned(first), in.data() + offset, target);
        rc4_crypt(&state, unsigned(second), in.data() + offset + first, target + first);
        ASSERT_EQ(bytes(target, target + first + second), expected) << where;
        expect_same_state(state, want, where);
      }
    }
  }
}

// When an exchange writes the entry of the next x (y == x + 1), the next byte
// reads the exchanged value. Keyed states are searched for ones that do this
// at each byte of an eight-byte run starting at x = 8, and at the run that
// ends on the last entry.
TEST_P(BothPaths, Rc4ExchangeIntoTheNextEntry) {
  // x is raised before use, so starting at 7 covers entries 8 to 15 and starting at 247 covers 248
  // to 255, where the next x wraps to 0.
  for (uint32_t start : {7u, 247u}) {
    std::vector<bool> covered(8);
    for (uint32_t seed = 0; seed < 20000 && std::count(covered.begin(), covered.end(), false) > 0; ++seed) {
      bytes key = random_bytes(8, seed);
      rc4_state state;
      rc4_set_key(&state, unsigned(key.size()), key.data());
      // x and y are set by hand after the key schedule, so the run starts at the wanted entry
      // without encrypting up to it. Taking y from the seed varies the search further.
      state.x = start;
      state.y = seed & 255;
      rc4_state probe = state;
      size_t position = 8;
      // A dry run on a copy finds the first byte where y lands on the next x; 8 means none did.
      // From x = 7, position 2 stands for x = 10 with y = 11.
      for (size_t i = 0; i < 8 && position == 8; ++i) {
        uint32_t x = (probe.x + 1) & 255, y = (probe.y + probe.s[x]) & 255;
        // Must come before the reference step below, which advances probe and swaps the entries
        // this line reads.
        if (y == ((x + 1) & 255)) position = i;
        uint8_t zero = 0, ignored;
        reference_crypt(probe, &zero, &ignored, 1);
      }
      if (position == 8 || covered[position]) continue;
      covered[position] = true;
      // 24 bytes go 16 past the run being tested, so a table left wrong by the exchange can show
      // up in the output as well as in the state.
      bytes data = random_bytes(24, seed), expected(24), out(24);
      rc4_state want = state;
      reference_crypt(want, data.data(), expected.data(), 24);
      rc4_crypt(&state, 24, data.data(), out.data());
      std::string where = "x " + std::to_string(start) + " byte " + std::to_string(position);
      EXPECT_EQ(out, expected) << where;
      expect_same_state(state, want, where);
    }
    // The search gives up after 20000 seeds, so this check makes sure that each of the eight
    // positions was really met and tested.
    EXPECT_EQ(std::count(covered.begin(), covered.end(), true), 8) << "x " << start;
  }
}

#ifdef HAVE_OPENSSL
const EVP_MD* evp_of(algorithm a) { return a == MD5 ? EVP_md5() : a == SHA1 ? EVP_sha1() : EVP_sha256(); }

std::string openssl_digest(algorithm a, const bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest does the whole digest in one call, returns 1 on success and stores the digest's
  // length in n.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, evp_of(a), nullptr), 1);
  return hex(out, n);
}

TEST_P(BothPaths, SameDigestsAsOpenSsl) {
  std::mt19937 generator(42);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {4096 + 13, 65536, 100003}) lengths.push_back(n);
  for (size_t length : lengths) {
    bytes data = random_bytes(length, uint32_t(length) * 31 + 2);
    std::vector<size_t> pieces;
    // Eight sizes from 1 to 150 are used in a cycle, so updates both shorter and longer than a
    // block mix in one digest. The generator's fixed seed keeps them the same on each run.
    for (int k = 0; k < 8; ++k) pieces.push_back(1 + generator() % 150);
    for (algorithm a : {MD5, SHA1, SHA256}) {
      std::string expected = openssl_digest(a, data);
      ASSERT_EQ(digest(a, data), expected) << NAMES[a] << " length " << length;
      ASSERT_EQ(digest(a, data, pieces), expected) << NAMES[a] << " length " << length << " random pieces";
    }
  }
}

TEST(Rc4, SameAsOpenSsl) {
  // RC4 lives in OpenSSL 3's legacy provider; a library context of its own
  // leaves the default one as it was for the digest tests.
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(library, "legacy");
  EVP_CIPHER* cipher = legacy ? EVP_CIPHER_fetch(library, "RC4", nullptr) : nullptr;
  // Covers both a provider that did not load and a cipher it does not offer. What was obtained so
  // far is released before the skip, because GTEST_SKIP returns from the test.
  if (cipher == nullptr) {
    if (legacy) OSSL_PROVIDER_unload(legacy);
    OSSL_LIB_CTX_free(library);
    GTEST_SKIP() << "OpenSSL's legacy provider (RC4) did not load";
  }
  std::mt19937 generator(43);
  for (size_t length : {0, 1, 7, 8, 9, 100, 255, 256, 257, 300, 5000}) {
    bytes key = random_bytes(1 + generator() % 64, uint32_t(length));
    bytes data = random_bytes(length, uint32_t(length) + 1);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // The order matters: the cipher is set first, then the key length, and the key last. Given
    // together with the cipher, the key would be read at RC4's default length of 16 bytes instead
    // of its own.
    ASSERT_EQ(EVP_EncryptInit_ex(context, cipher, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(context, int(key.size())), 1);
    ASSERT_EQ(EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), nullptr), 1);
    // The extra byte gives a real output pointer even for length 0; it is cut off again before the
    // comparison.
    bytes expected(length + 1);
    int n = 0;
    ASSERT_EQ(EVP_EncryptUpdate(context, expected.data(), &n, data.data(), int(length)), 1);
    expected.resize(length);
    EVP_CIPHER_CTX_free(context);
    std::vector<size_t> pieces = {1 + generator() % 20, 1 + generator() % 300};
    EXPECT_EQ(rc4(key, data), expected) << "length " << length;
    EXPECT_EQ(rc4(key, data, pieces), expected) << "length " << length << " in pieces";
  }
  // Released in reverse order of creation: the cipher came from the provider, and the provider was
  // loaded into the library context.
  EVP_CIPHER_free(cipher);
  OSSL_PROVIDER_unload(legacy);
  OSSL_LIB_CTX_free(library);
}
#endif

// Runs each BothPaths test once per entry of PATHS, under names such as
// Digests/BothPaths.PublishedVectors/Avx2.
INSTANTIATE_TEST_SUITE_P(Digests, BothPaths, ::testing::ValuesIn(PATHS), path_name);

}  // namespace
