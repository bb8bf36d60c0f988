// Fuzzes the registry reader: the input is a registry file. Besides memory
// errors it checks what the reader promises: every line is a setting, a
// problem or nothing, never two; settings are trimmed and written back they
// read the same; and a lookup through the file gives the first setting of
// that section and key.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <pbba/platform/EvDebug.h>
#include <pbba/platform/ZNPlatformInfo.h>

#include "FuzzSupport.h"
#include "platform/RegistryText.h"

namespace {

using pbba::fuzz::Check;

std::string g_dir;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool Trimmed(const std::string& s) {
  return s.empty() || (!IsBlank(s.front()) && !IsBlank(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pbba::fuzz::SilenceLog();
  g_dir = pbba::fuzz::ScratchDir("pbba-regfuzz");
  pbba::SetRegistryPath(g_dir + "/registry.ini");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const pbba::detail::RegistryText parsed = pbba::detail::ParseRegistryText(text);

  size_t lines = 0;
  for (size_t i = 0; i < text.size(); ++i) lines += text[i] == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;

  std::set<size_t> used;
  size_t last = 0;
  for (const pbba::detail::RegistryEntry& e : parsed.entries) {
    Check(e.line > last && e.line <= lines);
    last = e.line;
    Check(used.insert(e.line).second);
    Check(!e.key.empty() && Trimmed(e.key) && Trimmed(e.value));
    Check(e.key.find_first_of("=:\n") == std::string::npos);
    Check(e.value.find('\n') == std::string::npos && e.section.find('\n') == std::string::npos);
    Check(e.section.find(']') == std::string::npos);
    Check(e.key.find('\0') == std::string::npos && e.value.find('\0') == std::string::npos);
  }
  for (const pbba::detail::RegistryProblem& p : parsed.problems) {
    Check(p.line >= 1 && p.line <= lines);
    Check(used.insert(p.line).second);
  }

  // Written back one section line per setting, the settings read the same
  // and nothing is a problem.
  std::string again;
  for (const pbba::detail::RegistryEntry& e : parsed.entries) {
    again += "[" + e.section + "]\n" + e.key + " = " + e.value + "\n";
  }
  const pbba::detail::RegistryText reparsed = pbba::detail::ParseRegistryText(again);
  Check(reparsed.problems.empty());
  Check(reparsed.entries.size() == parsed.entries.size());
  for (size_t i = 0; i < parsed.entries.size(); ++i) {
    Check(reparsed.entries[i].section == parsed.entries[i].section);
    Check(reparsed.entries[i].key == parsed.entries[i].key);
    Check(reparsed.entries[i].value == parsed.entries[i].value);
  }

  // Through the file: the first setting of a section and key counts.
  {
    std::ofstream out(g_dir + "/registry.ini", std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::vector<const pbba::detail::RegistryEntry*> probes;
  if (!parsed.entries.empty()) probes.push_back(&parsed.entries.front());
  if (parsed.entries.size() > 1) probes.push_back(&parsed.entries.back());
  for (const pbba::detail::RegistryEntry* probe : probes) {
    const pbba::detail::RegistryEntry* first = nullptr;
    for (const pbba::detail::RegistryEntry& e : parsed.entries) {
      if (e.section == probe->section && e.key == probe->key) {
        first = &e;
        break;
      }
    }
    std::string value = "untouched";
    Check(ZNPlatformInfo().getString(probe->section, probe->key, &value) == 1);
    Check(value == first->value);
  }
  std::string value = "untouched";
  if (ZNPlatformInfo().getString("Ferrand", "sNoSuchKeyEver", &value) == 0) {
    Check(value == "untouched");
  }
  return 0;
}
