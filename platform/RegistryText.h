// The registry file's text, read line by line.
//
// Every line stands on its own: a line that cannot be read is reported with
// its number and skipped, and the lines around it keep their meaning. Lines
// have no length limit.
#ifndef PBBA_PLATFORM_REGISTRYTEXT_H_
#define PBBA_PLATFORM_REGISTRYTEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pbba::detail {

struct RegistryEntry {
  std::string section;
  std::string key;
  std::string value;
  size_t line = 0;  // 1-based
};

struct RegistryProblem {
  size_t line = 0;  // 1-based
  const char* reason = "";
};

struct RegistryText {
  std::vector<RegistryEntry> entries;  // in file order
  std::vector<RegistryProblem> problems;
};

// Lines end at "\n" (a "\r" before it is a blank). Surrounding blanks of
// every line, name and value are dropped. A first line may start with a
// UTF-8 byte-order mark. Then a line is
//   empty, or starts with ";" or "#"          nothing
//   "[name]" (text after "]" ignored)          opens section name, as written
//   starts with a blank after a key line       continues that value (ignored)
//   "key = value" or "key: value"              an entry; " ;" starts a comment
// and anything else (no "=" or ":", no key, no closing "]", a NUL byte) is a
// problem. Entries before any section line belong to the section "", and
// key lines after an unreadable section line are problems up to the next
// section line.
RegistryText ParseRegistryText(std::string_view text);

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_REGISTRYTEXT_H_
