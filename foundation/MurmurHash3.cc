// MurmurHash3, final revision of the public-domain reference algorithm.
//
// Blocks are loaded with memcpy: one unaligned-safe word load per block on
// the targets we build for, never a byte-by-byte gather, and no undefined
// behaviour for keys at odd addresses.

#include "pbba/foundation/MurmurHash3.h"

#include <cstring>

namespace pbba::detail {
namespace {

// The count must lie between 1 and 31, since a count of 0 would shift right by the full 32 bits,
// which is undefined. The callers here pass only constants from 13 to 19.
inline uint32_t Rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
// The same limit applies at this width: 1 to 63. The callers pass 27, 31 or 33.
inline uint64_t Rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// The word is taken in the host's byte order. On a little-endian machine bytes 01 02 03 04 load as
// 0x04030201, the order in which the tail switches below gather their bytes.
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Each step can be undone (a shift-xor, or a multiplication by an odd number), so different inputs
// never merge here. Zero stays zero, so an empty key with seed 0 hashes to 0.
inline uint32_t Fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bU;
  h ^= h >> 13;
  h *= 0xc2b2ae35U;
  h ^= h >> 16;
  return h;
}

inline uint64_t Fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// A negative length would make the reference walk memory without end; it is
// hashed as the empty key instead.
inline int SafeLength(int len) { return len < 0 ? 0 : len; }

}  // namespace
}  // namespace pbba::detail

using pbba::detail::Fmix32;
using pbba::detail::Fmix64;
using pbba::detail::Load32;
using pbba::detail::Load64;
using pbba::detail::Rotl32;
using pbba::detail::Rotl64;

// Writes four bytes to out in host order, through memcpy, so out needs room for them but no
// alignment. With a length of 0 nothing is read from key.
void MurmurHash3_x86_32(const void* key, int len, uint32_t seed, void* out) {
  // The clamp must come before the length is split: -1 / 4 is 0, yet -1 & 3 is 3, which would send
  // the switch below to read three tail bytes.
  len = pbba::detail::SafeLength(len);
  const uint8_t* data = static_cast<const uint8_t*>(key);
  // A 13-byte key gives 3 whole blocks here and, through len & 3, one tail byte.
  const int nblocks = len / 4;
  const uint32_t c1 = 0xcc9e2d51U;
  const uint32_t c2 = 0x1b873593U;
  uint32_t h1 = seed;

  for (int i = 0; i < nblocks; i++) {
    uint32_t k1 = Load32(data + i * 4);
    k1 *= c1;
    k1 = Rotl32(k1, 15);
    k1 *= c2;
    h1 ^= k1;
    h1 = Rotl32(h1, 13);
    h1 = h1 * 5 + 0xe6546b64U;
  }

  const uint8_t* tail = data + nblocks * 4;
  uint32_t k1 = 0;
  // Entry is at the highest leftover byte and falls through to case 1, which does the mixing once
  // for all of them. Tail bytes 61 62 63 build k1 as 0x636261. With no leftover bytes, no case
  // matches and h1 stays as it is.
  switch (len & 3) {
    case 3:
      k1 ^= uint32_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      k1 ^= uint32_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      k1 ^= uint32_t{tail[0]};
      k1 *= c1;
      k1 = Rotl32(k1, 15);
      k1 *= c2;
      h1 ^= k1;
  }

  // The length tells apart keys whose tails add nothing: a single zero byte leaves k1 at 0 and h1
  // unchanged, just as an empty key does.
  h1 ^= static_cast<uint32_t>(len);
  h1 = Fmix32(h1);
  std::memcpy(out, &h1, sizeof h1);
}

// Runs four 32-bit lanes and writes 16 bytes to out. Its digests differ from those of
// MurmurHash3_x64_128 for the same key and seed, so stored values of the two cannot be mixed.
void MurmurHash3_x86_128(const void* key, int len, uint32_t seed, void* out) {
  len = pbba::detail::SafeLength(len);
  const uint8_t* data = static_cast<const uint8_t*>(key);
  const int nblocks = len / 16;
  const uint32_t c1 = 0x239b961bU;
  const uint32_t c2 = 0xab0e9789U;
  const uint32_t c3 = 0x38b34ae5U;
  const uint32_t c4 = 0xa1e38b93U;
  uint32_t h1 = seed;
  uint32_t h2 = seed;
  uint32_t h3 = seed;
  uint32_t h4 = seed;

  for (int i = 0; i < nblocks; i++) {
    const uint8_t* block = data + i * 16;
    uint32_t k1 = Load32(block);
    uint32_t k2 = Load32(block + 4);
    uint32_t k3 = Load32(block + 8);
    uint32_t k4 = Load32(block + 12);

    k1 *= c1;
    k1 = Rotl32(k1, 15);
    k1 *= c2;
    h1 ^= k1;
    h1 = Rotl32(h1, 19);
    // The lane order is part of the result: h1, h2 and h3 each add a neighbour not yet updated in
    // this round, while h4 adds the h1 already updated above.
    h1 += h2;
    h1 = h1 * 5 + 0x561ccd1bU;

    k2 *= c2;
    k2 = Rotl32(k2, 16);
    k2 *= c3;
    h2 ^= k2;
    h2 = Rotl32(h2, 17);
    h2 += h3;
    h2 = h2 * 5 + 0x0bcaa747U;

    k3 *= c3;
    k3 = Rotl32(k3, 17);
    k3 *= c4;
    h3 ^= k3;
    h3 = Rotl32(h3, 15);
    h3 += h4;
    h3 = h3 * 5 + 0x96cd1c35U;

    k4 *= c4;
    k4 = Rotl32(k4, 18);
    k4 *= c1;
    h4 ^= k4;
    h4 = Rotl32(h4, 13);
    h4 += h1;
    h4 = h4 * 5 + 0x32ac3b17U;
  }

  const uint8_t* tail = data + nblocks * 16;
  uint32_t k1 = 0;
  uint32_t k2 = 0;
  uint32_t k3 = 0;
  uint32_t k4 = 0;
  // Each lane is mixed at its lowest byte: k4 in case 13, k3 in case 9, k2 in case 5, k1 in case
  // 1. A 29-byte key has one block and 13 tail bytes, so it enters at case 13 and passes through
  // all four.
  switch (len & 15) {
    case 15:
      k4 ^= uint32_t{tail[14]} << 16;
      [[fallthrough]];
    case 14:
      k4 ^= uint32_t{tail[13]} << 8;
      [[fallthrough]];
    case 13:
      k4 ^= uint32_t{tail[12]};
      k4 *= c4;
      k4 = Rotl32(k4, 18);
      k4 *= c1;
      h4 ^= k4;
      [[fallthrough]];
    case 12:
      // The byte is widened to unsigned before the shift; as a promoted signed int, a value of
      // 0x80 or more would be shifted into the sign bit.
      k3 ^= uint32_t{tail[11]} << 24;
      [[fallthrough]];
    case 11:
      k3 ^= uint32_t{tail[10]} << 16;
      [[fallthrough]];
    case 10:
      k3 ^= uint32_t{tail[9]} << 8;
      [[fallthrough]];
    case 9:
      k3 ^= uint32_t{tail[8]};
      k3 *= c3;
      k3 = Rotl32(k3, 17);
      k3 *= c4;
      h3 ^= k3;
      [[fallthrough]];
    case 8:
      k2 ^= uint32_t{tail[7]} << 24;
      [[fallthrough]];
    case 7:
      k2 ^= uint32_t{tail[6]} << 16;
      [[fallthrough]];
    case 6:
      k2 ^= uint32_t{tail[5]} << 8;
      [[fallthrough]];
    case 5:
      k2 ^= uint32_t{tail[4]};
      k2 *= c2;
      k2 = Rotl32(k2, 16);
      k2 *= c3;
      h2 ^= k2;
      [[fallthrough]];
    case 4:
      k1 ^= uint32_t{tail[3]} << 24;
      [[fallthrough]];
    case 3:
      k1 ^= uint32_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      k1 ^= uint32_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      k1 ^= uint32_t{tail[0]};
      k1 *= c1;
      k1 = Rotl32(k1, 15);
      k1 *= c2;
      h1 ^= k1;
  }

  const uint32_t ulen = static_cast<uint32_t>(len);
  h1 ^= ulen;
  h2 ^= ulen;
  h3 ^= ulen;
  h4 ^= ulen;

  // Spreads every lane into the others before the final mix: lanes 1, 2, 3, 4 become 10, 12, 13,
  // 14. The sum in h1 must be complete before the others add it.
  h1 += h2;
  h1 += h3;
  h1 += h4;
  h2 += h1;
  h3 += h1;
  h4 += h1;

  h1 = Fmix32(h1);
  h2 = Fmix32(h2);
  h3 = Fmix32(h3);
  h4 = Fmix32(h4);

  // Repeated after the mix, which worked on each lane alone, so that each output word depends on
  // all four.
  h1 += h2;
  h1 += h3;
  h1 += h4;
  h2 += h1;
  h3 += h1;
  h4 += h1;

  const uint32_t result[4] = {h1, h2, h3, h4};
  std::memcpy(out, result, sizeof result);
}

// Runs two 64-bit lanes and writes 16 bytes to out, h1 first, each word in host order.
void MurmurHash3_x64_128(const void* key, int len, uint32_t seed, void* out) {
  len = pbba::detail::SafeLength(len);
  const uint8_t* data = static_cast<const uint8_t*>(key);
  const int nblocks = len / 16;
  const uint64_t c1 = 0x87c37b91114253d5ULL;
  const uint64_t c2 = 0x4cf5ad432745937fULL;
  uint64_t h1 = seed;
  uint64_t h2 = seed;

  for (int i = 0; i < nblocks; i++) {
    const uint8_t* block = data + i * 16;
    uint64_t k1 = Load64(block);
    uint64_t k2 = Load64(block + 8);

    k1 *= c1;
    k1 = Rotl64(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = Rotl64(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729U;

    k2 *= c2;
    k2 = Rotl64(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = Rotl64(h2, 31);
    // Adds the h1 just updated in this round, whereas h1 above took the old h2; swapping the two
    // halves would change every digest of a key of 16 bytes or more.
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5U;
  }

  const uint8_t* tail = data + nblocks * 16;
  uint64_t k1 = 0;
  uint64_t k2 = 0;
  // Tail bytes 8 to 14 go to k2 and 0 to 7 to k1. A tail of 8 bytes or fewer skips the k2 part and
  // leaves h2 untouched.
  switch (len & 15) {
    case 15:
      // Widening to 64 bits comes first because a shift by 48 exceeds the width of a promoted int.
      k2 ^= uint64_t{tail[14]} << 48;
      [[fallthrough]];
    case 14:
      k2 ^= uint64_t{tail[13]} << 40;
      [[fallthrough]];
    case 13:
      k2 ^= uint64_t{tail[12]} << 32;
      [[fallthrough]];
    case 12:
      k2 ^= uint64_t{tail[11]} << 24;
      [[fallthrough]];
    case 11:
      k2 ^= uint64_t{tail[10]} << 16;
      [[fallthrough]];
    case 10:
      k2 ^= uint64_t{tail[9]} << 8;
      [[fallthrough]];
    case 9:
      k2 ^= uint64_t{tail[8]};
      k2 *= c2;
      k2 = Rotl64(k2, 33);
      k2 *= c1;
      h2 ^= k2;
      [[fallthrough]];
    case 8:
      k1 ^= uint64_t{tail[7]} << 56;
      [[fallthrough]];
    case 7:
      k1 ^= uint64_t{tail[6]} << 48;
      [[fallthrough]];
    case 6:
      k1 ^= uint64_t{tail[5]} << 40;
      [[fallthrough]];
    case 5:
      k1 ^= uint64_t{tail[4]} << 32;
      [[fallthrough]];
    case 4:
      k1 ^= uint64_t{tail[3]} << 24;
      [[fallthrough]];
    case 3:
      k1 ^= uint64_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      k1 ^= uint64_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      k1 ^= uint64_t{tail[0]};
      k1 *= c1;
      k1 = Rotl64(k1, 31);
      k1 *= c2;
      h1 ^= k1;
  }

  // The reference mixes the signed length in after widening it, which for
  // the non-negative lengths hashed here equals the plain value.
  const uint64_t ulen = static_cast<uint64_t>(len);
  h1 ^= ulen;
  h2 ^= ulen;

  // The second sum uses the new h1: lanes 1 and 2 become 3 and 5.
  h1 += h2;
  h2 += h1;
  h1 = Fmix64(h1);
  h2 = Fmix64(h2);
  h1 += h2;
  h2 += h1;

  const uint64_t result[2] = {h1, h2};
  std::memcpy(out, result, sizeof result);
}
