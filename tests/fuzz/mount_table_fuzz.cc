// Fuzzes the mount-table reader: the input becomes a table file in fstab(5)
// layout, read back through ZnMntParser. Besides memory errors it checks
// that every entry's options are split as promised and that an entry's
// fields survive a copy.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <list>
#include <string>

#include <pbba/platform/ZnMntParser.h>

#include "FuzzSupport.h"

namespace {

using pbba::fuzz::Check;

std::string g_path;

void CheckOptions(const std::list<std::string>& options) {
  for (const std::string& option : options) {
    Check(!option.empty());
    // A comma survives only inside double quotes.
    bool quoted = false;
    for (char c : option) {
      if (c == '"') quoted = !quoted;
      Check(c != ',' || quoted);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_path = pbba::fuzz::ScratchDir("pbba-fuzz-mnt") + "/table";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::list<ZnMntInfo> entries;
  Check(ZnMntParser(g_path).ParseMountPointInfo(entries) == 0);
  for (const ZnMntInfo& entry : entries) {
    std::list<std::string> options;
    entry.GetMountOptions(options);
    CheckOptions(options);
    ZnMntInfo copy(entry);
    std::list<std::string> copied;
    copy.GetMountOptions(copied);
    Check(copied == options);
    Check(copy.GetMountPoint() == entry.GetMountPoint());
    Check(copy.GetBackingDevice() == entry.GetBackingDevice());
    Check(copy.GetFileSystemType() == entry.GetFileSystemType());
  }
  // The splitter on the raw input as one option string.
  CheckOptions(pbba::SplitMountOptions(std::string(reinterpret_cast<const char*>(data), size)));
  return 0;
}
