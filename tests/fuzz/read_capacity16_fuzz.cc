// Fuzzes the READ CAPACITY(16) decoder with responses of any length.
#include <stddef.h>
#include <stdint.h>

#include "FuzzSupport.h"
#include "discovery/DiscoveryDetail.h"

namespace {

using pbba::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Start values that a response shorter than 12 bytes must leave as they are.
  uint64_t blocks = 0x1234;
  uint32_t blockSize = 0x5678;
  bool decoded = pbba::detail::DecodeReadCapacity16(data, size, &blocks, &blockSize);
  Check(decoded == (size >= 12));
  if (!decoded) {
    Check(blocks == 0x1234 && blockSize == 0x5678);
    return 0;
  }
  uint64_t last = 0;
  for (int i = 0; i < 8; ++i) last = (last << 8) | data[i];
  // The response gives the last block's address, so the count is one more: 0xFF means 256 blocks,
  // and eight 0xFF bytes wrap to 0.
  Check(blocks == last + 1);
  // Without the cast, a top byte of 0x80 or more would overflow int when shifted.
  Check(blockSize == ((uint32_t(data[8]) << 24) | (uint32_t(data[9]) << 16) |
                      (uint32_t(data[10]) << 8) | data[11]));
  return 0;
}
