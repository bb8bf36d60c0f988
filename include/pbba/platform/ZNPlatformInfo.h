// The platform registry: named string settings grouped in sections.
//
// The registry is an INI file ("[Ferrand]" then "key = value" lines; ";" and
// "#" start comments). Every lookup sees the file as it is now, and a
// ZNPlatformInfo holds nothing open: the parsed text is kept only while a
// stat shows the same file with the same size and times (and those times
// are more than a second old), so a run of many lookups reads it once. The file is the one set with
// pbba::SetRegistryPath, else $PBBA_REGISTRY, else /etc/pbba/registry.ini. Section and key names
// compare exactly (case matters); surrounding blanks of names and values are dropped, and " ;"
// starts a comment after a value. When a key appears twice in a section the first one counts. A
// line that starts with blanks continues the value above it (INI multi-line form) and defines no
// key; the value keeps its first line only. Lines and values have no length limit.
//
// A missing or unreadable file holds no value. Every other line stands on its
// own: a line that is not a section, a "key = value" pair, a comment or blank
// is logged at error level with its number and skipped, and every readable
// setting of the file still counts. The keys after an unreadable section
// line belong to no section: they are logged and skipped up to the next
// section line. The problems of a file are logged once per
// process and file content, not on every lookup.
#ifndef PBBA_PLATFORM_ZNPLATFORMINFO_H_
#define PBBA_PLATFORM_ZNPLATFORMINFO_H_

#include <string>

#include <pbba/export.h>

class PBBA_EXPORT ZNPlatformInfo {
 public:
  ZNPlatformInfo();
  ~ZNPlatformInfo() = default;
  // Returns 1 and stores the value (possibly empty) when section holds key;
  // returns 0 and leaves *value untouched otherwise.
  int getString(const std::string& section, const std::string& key, std::string* value);
};

namespace pbba {

// The registry seam. GetString returns true and sets *value when the key is
// present (also with an empty value); false leaves *value untouched.
class PBBA_EXPORT Registry {
 public:
  virtual ~Registry() = default;
  virtual bool GetString(const std::string& section, const std::string& key,
                         std::string* value) = 0;
};

// The process-wide registry. SetRegistry returns the previous one; nullptr
// restores the default INI-file registry. The caller keeps ownership.
PBBA_EXPORT Registry* GetRegistry();
PBBA_EXPORT Registry* SetRegistry(Registry* registry);
PBBA_EXPORT Registry* DefaultRegistry();

// The INI file the default registry reads. An empty path goes back to
// $PBBA_REGISTRY or /etc/pbba/registry.ini. Returns the previous setting.
PBBA_EXPORT std::string SetRegistryPath(const std::string& path);
// The file the default registry reads now.
PBBA_EXPORT std::string RegistryPath();

}  // namespace pbba

#endif  // PBBA_PLATFORM_ZNPLATFORMINFO_H_
