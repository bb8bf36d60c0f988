// Every key of the platform registry that the library reads: its section,
// its name, what it sets and the value that counts when the registry has
// none. The command's help footer, its manual page and the README list the
// keys from this one table (tests hold each of them to it), and a reader of
// a key takes its default from here.
//
// Section "MediaConfig" is not listed: its keys are instance names, each
// naming that instance's media database (see ZNFRCDbInterface.h).
#ifndef PBBA_PLATFORM_REGISTRYKEYS_H_
#define PBBA_PLATFORM_REGISTRYKEYS_H_

#include <string>
#include <vector>

#include <pbba/export.h>

namespace pbba {

struct RegistryKey {
  const char* section;       // "Ferrand", "Timeouts", "Log"
  const char* name;          // "sLumoraFileSystem"
  const char* meaning;       // a few words: "file system of both roles"
  const char* defaultValue;  // "ext4"
};

// The keys, grouped by section in the order the documentation lists them.
PBBA_EXPORT const std::vector<RegistryKey>& RegistryKeys();

// The table's entry of section/name, or nullptr when it has none.
PBBA_EXPORT const RegistryKey* FindRegistryKey(const std::string& section, const std::string& name);

// The value of section/name in the registry (pbba::GetRegistry), or the
// key's default when the registry has none or an empty one. A key the table
// does not hold has the default "".
PBBA_EXPORT std::string RegistrySetting(const std::string& section, const std::string& name);

}  // namespace pbba

#endif  // PBBA_PLATFORM_REGISTRYKEYS_H_
