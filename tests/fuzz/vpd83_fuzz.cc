// Fuzzes the Device Identification page decoder: the input is what an
// INQUIRY of VPD page 0x83 put into the disk record's 128-byte buffer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "FuzzSupport.h"
#include "discovery/DiscoveryDetail.h"

namespace {

using pbba::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly as the record uses it: a zeroed 128-byte buffer.
  uint8_t buffer[128] = {0};
  memcpy(buffer, data, size < sizeof(buffer) ? size : sizeof(buffer));
  std::string uid = pbba::detail::DeviceIdentificationToUid(buffer, sizeof(buffer));
  size_t pairs = buffer[3] < 124 ? buffer[3] : 124;
  Check(uid.size() == 2 * pairs);
  for (size_t i = 0; i < uid.size(); ++i) {
    char c = uid[i];
    Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < pairs; ++i) {
    Check(uid[2 * i] == kHex[buffer[4 + i] >> 4] && uid[2 * i + 1] == kHex[buffer[4 + i] & 15]);
  }
  // Any shorter response: never read beyond it.
  std::string direct = pbba::detail::DeviceIdentificationToUid(data, size);
  Check(direct.size() % 2 == 0 && direct.size() <= 248);
  Check(size < 4 || direct.size() <= 2 * (size - 4));
  return 0;
}
