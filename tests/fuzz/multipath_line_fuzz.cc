// Fuzzes the "multipath -l" line parser the volume record uses: the input
// is one command output, handed over as fgets would (lines of at most 4095
// bytes, numbered from 0) and parsed on each platform. Besides memory errors
// it checks what the parser promises about the fields it takes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <pbba/discovery/ScsiEnumeration.h>

#include "FuzzSupport.h"
#include "discovery/DiscoveryDetail.h"

namespace {

using pbba::fuzz::Check;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A field is a "%s" word, or a part of one: no blanks, no NUL.
void CheckWordPart(const std::string& field) {
  for (char c : field) Check(!IsBlank(c) && c != '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pbba::detail::MultipathLine;
  std::string text(reinterpret_cast<const char*>(data), size);
  // The pipe reader stops at NUL like fgets' callers do.
  text = text.substr(0, strlen(text.c_str()));
  const uint32_t platforms[] = {PLATFORM_RHEL67, PLATFORM_SLES12SP1, PLATFORM_UNKNOWN};
  size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    if (end - pos > 4095) end = pos + 4095;
    std::string line = text.substr(pos, end - pos);
    pos = end;
    for (uint32_t platform : platforms) {
      MultipathLine parsed =
          pbba::detail::ParseMultipathLine(number, line.c_str(), platform, "mpatha");
      switch (parsed.kind) {
        case MultipathLine::kHeader:
          Check(number == 0 && platform != PLATFORM_UNKNOWN);
          CheckWordPart(parsed.dmName);
          CheckWordPart(parsed.vendorId);
          CheckWordPart(parsed.productId);
          Check(parsed.vendorId.find(',') == std::string::npos);
          Check(parsed.productId.find(',') == std::string::npos);
          Check(!parsed.vendorId.empty() || parsed.productId.empty());
          break;
        case MultipathLine::kHeaderMismatch:
          Check(number == 0);
          break;
        case MultipathLine::kSize:
          Check(number == 1);
          CheckWordPart(parsed.size);
          Check(parsed.size.find('=') == std::string::npos);
          break;
        case MultipathLine::kPath:
          Check(number >= 2);
          Check(line.find("policy=") == std::string::npos);
          Check(!parsed.address.empty() && parsed.address[0] >= '0' && parsed.address[0] <= '9');
          CheckWordPart(parsed.address);
          Check(!parsed.kernelName.empty());
          CheckWordPart(parsed.kernelName);
          break;
        case MultipathLine::kNothing:
        case MultipathLine::kParseError:
          break;
      }
    }
    ++number;
  }
  return 0;
}
