// The platform registry: named string settings grouped in sections.
//
// The registry is an INI file ("[Ferrand]" then "key = value" lines; ";" and
// "#" start comments) read afresh on every lookup, so a ZNPlatformInfo holds
// nothing open. The file is the one set with pbba::SetRegistryPath, else
// $PBBA_REGISTRY, else /etc/pbba/registry.ini. Section and key names compare
// exactly (case matters); surrounding blanks of names and values are
// dropped. When a key appears twice in a section the first one counts. A
// line that starts with blanks continues the value above it (INI
// multi-line form) and defines no key; the value keeps its first line only.
//
// A missing, unreadable or malformed file holds no value: a file with any
// line that is not a section, a "key = value" pair, a comment or blank makes
// the whole file count as absent, so a half-written registry never gives a
// partial answer. The INI reader (inih) takes lines of at most 199 bytes;
// a longer line makes the file malformed in the same way.
#ifndef PBBA_PLATFORM_ZNPLATFORMINFO_H_
#define PBBA_PLATFORM_ZNPLATFORMINFO_H_

#include <pbba/export.h>

#include <string>

class PBBA_EXPORT ZNPlatformInfo {
 public:
  ZNPlatformInfo();
  ~ZNPlatformInfo();
  // Returns 1 and stores the value (possibly empty) when section holds key;
  // returns 0 and leaves *value untouched otherwise.
  int getString(const std::string& section, const std::string& key, std::string* value);
};

namespace pbba {

// The registry seam. GetString returns true and sets *value when the key is
// present (also with an empty value); false leaves *value untouched.
class PBBA_EXPORT Registry {
 public:
  virtual ~Registry();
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
