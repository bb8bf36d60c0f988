#include "pbba/platform/RegistryKeys.h"

#include <pbba/platform/ZNPlatformInfo.h>

namespace pbba {

const std::vector<RegistryKey>& RegistryKeys() {
  static const std::vector<RegistryKey> keys = {
      {"Ferrand", "sLumoraFileSystem", "file system of both roles", "ext4"},
      {"Ferrand", "sLumoraDDBFileSystemArguments", "DDB mount options", "defaults"},
      {"Ferrand", "sLumoraDataPathFileSystemArguments", "DataPath mount options", "defaults"},
      {"Ferrand", "sLumoraRecoverFileSystem", "recovery file system", "ext4"},
      {"Ferrand", "sLumoraRecoverFileSystemArguments", "recovery mount options", "defaults"},
      {"Ferrand", "sLumoraDiskLibraryPrefix", "disk library name prefix", "LumoraDiskLibrary"},
      {"Ferrand", "sLumoraDeviceNaming", "stable or kernel names", "stable"},
      {"Ferrand", "sLumoraActivationWaitSeconds", "activate's wait, seconds", "5"},
      {"Timeouts", "mkfs", "mkfs time-out, s (0: none)", "3600"},
      {"Timeouts", "mount", "mount time-out, s (0: none)", "600"},
      {"Timeouts", "umount", "umount time-out, s (0: none)", "600"},
      {"Timeouts", "other", "others' time-out, s (0: none)", "600"},
      {"Log", "sink", "file, journal or both", "file"},
  };
  return keys;
}

const RegistryKey* FindRegistryKey(const std::string& section, const std::string& name) {
  for (const RegistryKey& key : RegistryKeys()) {
    if (section == key.section && name == key.name) return &key;
  }
  return nullptr;
}

std::string RegistrySetting(const std::string& section, const std::string& name) {
  std::string value;
  try {
    if (GetRegistry()->GetString(section, name, &value) && !value.empty()) return value;
  } catch (...) {
    // A registry that cannot be read holds no value.
  }
  const RegistryKey* key = FindRegistryKey(section, name);
  return key != nullptr ? key->defaultValue : "";
}

}  // namespace pbba
