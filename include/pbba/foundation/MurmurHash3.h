// MurmurHash3: the 32-bit and the two 128-bit variants of the public-domain
// hash family, bit for bit equal to the final reference revision.
//
// Blocks are read in little-endian order a word at a time through memcpy, so
// a key may start at any address. Output words are stored in native order
// into the caller's buffer: 4 bytes for MurmurHash3_x86_32, 16 bytes (four
// 32-bit words h1..h4, or two 64-bit words h1, h2) for the 128-bit variants.
// The functions keep no state and allocate nothing; any thread may call them.
// The library derives disk and volume ids from MurmurHash3_x86_32 with seed 0,
// so its results are part of the persisted snapshot format.
#ifndef PBBA_FOUNDATION_MURMURHASH3_H_
#define PBBA_FOUNDATION_MURMURHASH3_H_

#include <cstdint>

#include <pbba/export.h>

// Hashes len bytes at key (len <= 0 hashes the empty key) and writes the
// 32-bit result to out.
PBBA_EXPORT void MurmurHash3_x86_32(const void* key, int len, uint32_t seed, void* out);

// 128-bit variant built from four 32-bit lanes; writes 16 bytes to out.
PBBA_EXPORT void MurmurHash3_x86_128(const void* key, int len, uint32_t seed, void* out);

// 128-bit variant built from two 64-bit lanes; writes 16 bytes to out.
PBBA_EXPORT void MurmurHash3_x64_128(const void* key, int len, uint32_t seed, void* out);

#endif  // PBBA_FOUNDATION_MURMURHASH3_H_
