// Whatever libmount reads from an fstab, the file as the storage manager
// rewrites it reads back to the same entries; and the text split into entry
// lines and lines libmount cannot read, rewritten with those lines kept as
// they were, splits again into the same lines.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include <pbba/platform/ZnMntParser.h>

#include "linux/FstabFile.h"
#include "platform/FstabText.h"

namespace {

std::string Dir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/pbba-fstab-fuzz-XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return dir;
}

std::list<ZnMntInfo> Parse(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  std::list<ZnMntInfo> entries;
  ZnMntParser(path).ParseMountPointInfo(entries);
  return entries;
}

std::string Options(const ZnMntInfo& entry) {
  std::list<std::string> options;
  entry.GetMountOptions(options);
  std::string text;
  for (const std::string& option : options) {
    if (!text.empty()) text += ",";
    text += option;
  }
  return text;
}

// libmount guesses a file's format from its first entry line: one that
// starts with two numbers is taken for a mountinfo line. No fstab entry
// looks like that (a device named by digits alone, a mount point starting
// with a digit), but arbitrary input can; such files are not fstab files.
bool LooksLikeMountInfo(const std::list<ZnMntInfo>& entries) {
  if (entries.empty()) return false;
  const std::string& device = entries.front().GetBackingDevice();
  const std::string& target = entries.front().GetMountPoint();
  const size_t digits = device.empty() || (device[0] != '+' && device[0] != '-') ? 0 : 1;
  return device.size() > digits &&
         device.find_first_not_of("0123456789", digits) == std::string::npos && !target.empty() &&
         std::string("0123456789+-").find(target[0]) != std::string::npos;
}

bool IsSystem(const std::string& mountPoint) {
  return mountPoint == "/" || mountPoint == "/boot" || mountPoint == "/opt" ||
         mountPoint == "/root" || mountPoint == "/home";
}

}  // namespace

bool SameEntry(const ZnMntInfo& a, const ZnMntInfo& b) {
  std::string optionsA = Options(a);
  // An entry without options is written with the option set "defaults".
  if (optionsA.empty()) optionsA = "defaults";
  return a.GetBackingDevice() == b.GetBackingDevice() && a.GetMountPoint() == b.GetMountPoint() &&
         a.GetFileSystemType() == b.GetFileSystemType() && optionsA == Options(b);
}

bool Identical(const ZnMntInfo& a, const ZnMntInfo& b) {
  return a.GetBackingDevice() == b.GetBackingDevice() && a.GetMountPoint() == b.GetMountPoint() &&
         a.GetFileSystemType() == b.GetFileSystemType() && Options(a) == Options(b) &&
         a.GetPassNumber() == b.GetPassNumber() && a.IsSwap() == b.IsSwap() &&
         a.IsPseudoFs() == b.IsPseudoFs();
}

void CheckTextRoundTrip(const std::string& text) {
  std::vector<pbba::detail::FstabTextLine> first, second;
  const int rc = pbba::detail::ParseFstabText(text, &first);
  // The memo of the shared parse gives the same lines.
  pbba::detail::SharedFstabLines shared;
  if (pbba::detail::ParseFstabTextShared(text, &shared) != rc ||
      (rc == 0 && shared.size() != first.size())) {
    fprintf(stderr, "shared parse differs\n");
    abort();
  }
  for (size_t i = 0; rc == 0 && i < first.size(); ++i) {
    if (shared[i]->isEntry != first[i].isEntry || shared[i]->text != first[i].text ||
        (first[i].isEntry && !Identical(shared[i]->entry, first[i].entry))) {
      fprintf(stderr, "shared line %zu [%s] differs\n", i, first[i].text.c_str());
      abort();
    }
  }
  if (rc != 0) return;
  std::string rewritten = pbba::detail::kFstabHeader;
  for (const auto& line : first) {
    if (!line.isEntry) {
      rewritten += line.text + "\n";
      continue;
    }
    const ZnMntInfo& e = line.entry;
    rewritten +=
        pbba::detail::FstabLine(e.GetBackingDevice(), e.GetMountPoint(), e.GetFileSystemType(),
                                Options(e), IsSystem(e.GetMountPoint()));
  }
  if (pbba::detail::ParseFstabText(rewritten, &second) != 0 || first.size() != second.size()) {
    fprintf(stderr, "lines %zu became %zu\n%s", first.size(), second.size(), rewritten.c_str());
    abort();
  }
  for (size_t i = 0; i < first.size(); ++i) {
    const bool same = first[i].isEntry == second[i].isEntry &&
                      (first[i].isEntry ? SameEntry(first[i].entry, second[i].entry)
                                        : first[i].text == second[i].text);
    if (!same) {
      fprintf(stderr, "line %zu [%s] became [%s]\n", i, first[i].text.c_str(),
              second[i].text.c_str());
      abort();
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckTextRoundTrip(std::string(reinterpret_cast<const char*>(data), size));
  const std::string path = Dir() + "/fstab";
  std::list<ZnMntInfo> first = Parse(path, std::string(reinterpret_cast<const char*>(data), size));
  if (LooksLikeMountInfo(first)) return 0;

  std::string rewritten = pbba::detail::kFstabHeader;
  for (const ZnMntInfo& entry : first) {
    rewritten += pbba::detail::FstabLine(entry.GetBackingDevice(), entry.GetMountPoint(),
                                         entry.GetFileSystemType(), Options(entry),
                                         IsSystem(entry.GetMountPoint()));
  }
  std::list<ZnMntInfo> second = Parse(path, rewritten);

  if (first.size() != second.size()) {
    fprintf(stderr, "entries %zu became %zu\n%s", first.size(), second.size(), rewritten.c_str());
    abort();
  }
  auto a = first.begin();
  for (auto b = second.begin(); b != second.end(); ++a, ++b) {
    std::string optionsA = Options(*a), optionsB = Options(*b);
    // An entry without options is written with the option set "defaults".
    if (optionsA.empty()) optionsA = "defaults";
    if (a->GetBackingDevice() != b->GetBackingDevice() ||
        a->GetMountPoint() != b->GetMountPoint() ||
        a->GetFileSystemType() != b->GetFileSystemType() || optionsA != optionsB) {
      fprintf(stderr, "[%s][%s][%s][%s] became [%s][%s][%s][%s]\n", a->GetBackingDevice().c_str(),
              a->GetMountPoint().c_str(), a->GetFileSystemType().c_str(), optionsA.c_str(),
              b->GetBackingDevice().c_str(), b->GetMountPoint().c_str(),
              b->GetFileSystemType().c_str(), optionsB.c_str());
      abort();
    }
  }
  return 0;
}
