// Word and block loads that run past a text's zero byte while they stay in
// its page. They cannot fault, but a sanitizer that watches every byte
// (address, thread or memory) counts them as reading past the text, and the
// word compares built on them take the bytes in little-endian order: such
// builds read bytewise.
#pragma once
#include <cstddef>
#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define READS_BYTEWISE 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__BYTE_ORDER__) || \
    __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#define READS_BYTEWISE 1
#endif

#if defined(READS_BYTEWISE)
constexpr bool READS_AHEAD = false;
#else
constexpr bool READS_AHEAD = true;
#endif

// Whether the N bytes from p lie in p's page.
template <size_t N>
inline bool in_page(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - N;
}
