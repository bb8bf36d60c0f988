// Small text helpers shared by the library's layers.
#ifndef PBBA_PLATFORM_TEXT_H_
#define PBBA_PLATFORM_TEXT_H_

#include <string_view>

namespace pbba::detail {

// Whether text begins with prefix (always for an empty prefix).
inline bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_TEXT_H_
