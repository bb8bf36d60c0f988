/*
 * Checks three MurmurHash3 functions against known values and against properties a hash must keep:
 * stable results at shifted addresses, sensitivity to each input byte, and no writes beyond the
 * output size. A table pairs each function with its output size and verification value, and most
 * tests loop over it through one function pointer type. Tests that only compare results go through
 * Hash, while those that inspect the output buffer itself call the pointer directly.
 */
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/foundation/MurmurHash3.h>

namespace {

using HashFn = void (*)(const void*, int, uint32_t, void*);

struct Variant {
  const char* name;
  HashFn fn;
  // Bytes fn writes to its output, 4 or 16; it sets the stride in Verification and bounds the byte
  // comparisons.
  int outBytes;
  uint32_t verification;  // SMHasher's value for the reference function
};

const Variant kVariants[] = {
    {"x86_32", MurmurHash3_x86_32, 4, 0xB0F57EE3},
    {"x86_128", MurmurHash3_x86_128, 16, 0xB3ECE62A},
    {"x64_128", MurmurHash3_x64_128, 16, 0x6384BA69},
};

std::array<uint8_t, 16> Hash(const Variant& v, const void* key, int len, uint32_t seed) {
  // The zero fill lets whole arrays be compared with ==: x86_32 writes 4 bytes, and the other 12
  // must match between calls.
  std::array<uint8_t, 16> out{};
  v.fn(key, len, seed, out.data());
  return out;
}

// SMHasher's verification scheme: hash the keys {}, {0}, {0,1}, ...,
// {0..254} with seed 256 - length, hash the concatenated results with seed
// 0 and read the first four bytes little-endian. It covers every tail length
// of every variant, many seeds, and a long seed-0 key.
uint32_t Verification(const Variant& v) {
  uint8_t key[256];
  std::vector<uint8_t> hashes(static_cast<size_t>(v.outBytes) * 256);
  for (int i = 0; i < 256; i++) {
    key[i] = static_cast<uint8_t>(i);
    // key[i] was just set but lies one past the i bytes hashed, so round 3 hashes {0,1,2} with
    // seed 253 into the slot at 3 * outBytes.
    v.fn(key, i, 256 - i, &hashes[static_cast<size_t>(i) * v.outBytes]);
  }
  // Sized for the widest variant; x86_32 fills just the first four bytes, which are all that is
  // read below.
  uint8_t final[16];
  v.fn(hashes.data(), static_cast<int>(hashes.size()), 0, final);
  return uint32_t{final[0]} | uint32_t{final[1]} << 8 | uint32_t{final[2]} << 16 |
         uint32_t{final[3]} << 24;
}

TEST(MurmurHash3Test, MatchesTheReferenceVerificationValues) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(Verification(v), v.verification);
  }
}

TEST(MurmurHash3Test, EmptyKeyWithSeedZeroIsZero) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    std::array<uint8_t, 16> out;
    // 0xAA differs from the expected zero, so both a result byte left unwritten and a write past
    // outBytes show up.
    out.fill(0xAA);
    v.fn("", 0, 0, out.data());
    for (int i = 0; i < v.outBytes; i++) EXPECT_EQ(out[i], 0) << "byte " << i;
    for (int i = v.outBytes; i < 16; i++) EXPECT_EQ(out[i], 0xAA) << "wrote past 'out' at " << i;
  }
}

TEST(MurmurHash3Test, KnownThirtyTwoBitValues) {
  struct Case {
    std::string key;
    uint32_t seed;
    uint32_t hash;
  };
  const Case cases[] = {
      {"", 1, 0x514E28B7},
      {"", 0xffffffff, 0x81F16F39},
      {std::string(4, '\0'), 0, 0x2362F9DE},
      {"aaaa", 0x9747b28c, 0x5A97808A},
      {"Hello, world!", 0x9747b28c, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key [" + c.key + "] seed " + std::to_string(c.seed));
    uint32_t h = 0;
    // The length comes from size(), not a terminator, so the key of four NULs is hashed as four
    // bytes.
    MurmurHash3_x86_32(c.key.data(), static_cast<int>(c.key.size()), c.seed, &h);
    EXPECT_EQ(h, c.hash);
  }
}

TEST(MurmurHash3Test, KeyAndOutputAtAnyAlignment) {
  std::vector<uint8_t> pattern(200);
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<uint8_t>(i * 131 + 7);
  // Offsets reach 15, so the longest key ends at 15 + 200 = 215 in shifted and the widest output
  // at 15 + 16 = 31 in outBuf.
  alignas(16) uint8_t aligned[208];
  alignas(16) uint8_t shifted[224];
  alignas(16) uint8_t outBuf[32];
  for (const Variant& v : kVariants) {
    for (int len : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 200}) {
      std::memcpy(aligned, pattern.data(), static_cast<size_t>(len));
      const auto want = Hash(v, aligned, len, 0x12345678);
      for (int offset = 1; offset < 16; offset++) {
        SCOPED_TRACE(std::string(v.name) + " len " + std::to_string(len) + " offset " +
                     std::to_string(offset));
        std::memcpy(shifted + offset, pattern.data(), static_cast<size_t>(len));
        v.fn(shifted + offset, len, 0x12345678, outBuf + offset);
        EXPECT_EQ(std::memcmp(outBuf + offset, want.data(), static_cast<size_t>(v.outBytes)), 0);
      }
    }
  }
}

TEST(MurmurHash3Test, EveryByteOfEveryLengthCounts) {
  // A dropped or misplaced tail byte shows as a collision between a key and
  // the same key with one byte changed.
  uint8_t key[80];
  for (const Variant& v : kVariants) {
    for (int len = 1; len <= 80; len++) {
      for (int i = 0; i < len; i++) key[i] = static_cast<uint8_t>(i + 1);
      const auto base = Hash(v, key, len, 0);
      for (int pos = 0; pos < len; pos++) {
        SCOPED_TRACE(std::string(v.name) + " len " + std::to_string(len) + " byte " +
                     std::to_string(pos));
        key[pos] ^= 0x80;
        EXPECT_NE(Hash(v, key, len, 0), base);
        // The second XOR restores the byte, so each position is tested with the rest of the key
        // intact.
        key[pos] ^= 0x80;
      }
    }
  }
}

TEST(MurmurHash3Test, NegativeLengthHashesTheEmptyKey) {
  const char key[] = "abcdefghijklmnopqrstuvwxyz";
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    // Both lengths have low four bits of 15, yet dividing by 16 gives 0 for -1 and -1 for -17, so
    // a tail or block count taken from the raw length would not act like length 0.
    EXPECT_EQ(Hash(v, key, -1, 7), Hash(v, key, 0, 7));
    EXPECT_EQ(Hash(v, key, -17, 7), Hash(v, key, 0, 7));
  }
}

}  // namespace
