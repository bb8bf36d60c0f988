// Fuzzes the value-file readers of the configuration file store: the input
// becomes one value file, which is read back in every form. Besides memory
// errors it checks what every reader promises about its output.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <string>

#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/platform/EvDebug.h>

#include "FuzzSupport.h"

namespace {

using pbba::fuzz::Check;

std::string g_dir;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool HasSpace(const std::string& s) {
  for (char c : s)
    if (IsSpace(c)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pbba::fuzz::SilenceLog();
  g_dir = pbba::fuzz::ScratchDir("pbba-cfgfuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(g_dir + "/value", std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  CfgFileInterface store(g_dir, 0700);

  std::string s = "unset";
  Check(store.ReadFromFile("value", s) == 0);
  size_t prefix = 0;
  while (prefix < bytes.size() && !IsSpace(bytes[prefix])) prefix++;
  Check(s == bytes.substr(0, prefix));

  uint32_t u32 = 1;
  uint64_t u64 = 1;
  Check(store.ReadFromFile("value", u32) == 0);
  Check(store.ReadFromFile("value", u64) == 0);
  // Both come from the same leading digits; the narrow one saturates first.
  // (A leading sign is taken as stream extraction takes it; writers never
  // write one.)
  const bool digitFirst = !bytes.empty() && bytes[0] >= '0' && bytes[0] <= '9';
  if (digitFirst) Check(u64 > UINT32_MAX ? u32 == UINT32_MAX : u32 == u64);
  if (bytes.empty() || IsSpace(bytes[0])) Check(u32 == 0 && u64 == 0);

  std::list<std::string> words;
  Check(store.ReadFromFile("value", words) == 0);
  for (const std::string& w : words) Check(!w.empty() && !HasSpace(w));
  // A list read back survives being written and read again unchanged.
  Check(store.WriteToFile("copy", words) == 0);
  std::list<std::string> again;
  Check(store.ReadFromFile("copy", again) == 0);
  Check(again == words);

  std::map<std::string, std::string> entries;
  Check(store.ReadFromFile("value", entries) == 0);
  for (const auto& [key, value] : entries)
    Check(!key.empty() && !HasSpace(key) && !HasSpace(value));
  Check(entries.size() <= words.size());
  return 0;
}
