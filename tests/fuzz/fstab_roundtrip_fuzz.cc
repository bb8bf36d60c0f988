// Whatever libmount reads from an fstab, the file as the storage manager
// rewrites it reads back to the same entries; and the file's lines as the
// mount-table seam gives them (entries, and every other line as written),
// rewritten with the other lines kept as they were, read again into the
// same lines.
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

// The lines of a table through the seam, written to path first.
int ParseLines(const std::string& path, const std::string& content,
               std::vector<pbba::MountTableLine>* lines) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  lines->clear();
  return pbba::GetMountTableReader()->ParseLines(path, lines);
}

// The lines as an update keeps them: every line libmount reads as an entry
// is placed among the others, and written back (entries rewritten, the
// rest as it stood) the text reads into the same lines again.
void CheckLinesRoundTrip(const std::string& path, const std::string& text,
                         const std::list<ZnMntInfo>& entries) {
  std::vector<pbba::MountTableLine> first, second;
  if (ParseLines(path, text, &first) != 0) {
    fprintf(stderr, "the lines of a table libmount reads cannot be placed\n");
    abort();
  }
  auto entry = entries.begin();
  for (const auto& line : first) {
    if (!line.isEntry) continue;
    if (entry == entries.end() || !Identical(line.entry, *entry)) {
      fprintf(stderr, "the lines' entries differ from the table's\n");
      abort();
    }
    ++entry;
  }
  if (entry != entries.end()) {
    fprintf(stderr, "the lines miss entries of the table\n");
    abort();
  }
  std::string rewritten;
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
  if (ParseLines(path, rewritten, &second) != 0 || first.size() != second.size()) {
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
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = Dir() + "/fstab";
  std::list<ZnMntInfo> first = Parse(path, text);
  CheckLinesRoundTrip(path, text, first);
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
