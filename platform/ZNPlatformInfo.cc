#include <ini.h>
#include <pbba/platform/ZNPlatformInfo.h>

#include <cstdlib>
#include <mutex>

#include "platform/Seam.h"

namespace pbba {
namespace {

constexpr const char* kDefaultRegistryPath = "/etc/pbba/registry.ini";

struct PathSetting {
  std::mutex mutex;
  std::string path;
};

PathSetting& Setting() {
  static PathSetting* setting = new PathSetting;
  return *setting;
}

struct Lookup {
  const std::string* section;
  const std::string* key;
  bool found = false;
  std::string value;
};

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* lookup = static_cast<Lookup*>(user);
  // inih reports a continuation line as a second entry of the same key;
  // the first report is the value itself.
  if (!lookup->found && *lookup->section == section && *lookup->key == name) {
    lookup->found = true;
    lookup->value = value != nullptr ? value : "";
  }
  return 1;
}

class IniRegistry : public Registry {
 public:
  bool GetString(const std::string& section, const std::string& key, std::string* value) override {
    std::string path = RegistryPath();
    Lookup lookup;
    lookup.section = &section;
    lookup.key = &key;
    // Any parse error (or an unopenable file) discards the whole lookup.
    if (ini_parse(path.c_str(), OnEntry, &lookup) != 0) return false;
    if (!lookup.found) return false;
    if (value != nullptr) *value = lookup.value;
    return true;
  }
};

detail::SeamSlot<Registry>& RegistrySlot() {
  static detail::SeamSlot<Registry>* slot = new detail::SeamSlot<Registry>;
  return *slot;
}

}  // namespace

Registry::~Registry() = default;

Registry* DefaultRegistry() {
  static Registry* registry = new IniRegistry;
  return registry;
}

Registry* GetRegistry() { return RegistrySlot().Get(DefaultRegistry()); }

Registry* SetRegistry(Registry* registry) {
  return RegistrySlot().Set(registry, DefaultRegistry());
}

std::string SetRegistryPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(Setting().mutex);
  std::string previous = Setting().path;
  Setting().path = path;
  return previous;
}

std::string RegistryPath() {
  {
    std::lock_guard<std::mutex> lock(Setting().mutex);
    if (!Setting().path.empty()) return Setting().path;
  }
  const char* env = getenv("PBBA_REGISTRY");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultRegistryPath;
}

}  // namespace pbba

ZNPlatformInfo::ZNPlatformInfo() = default;
ZNPlatformInfo::~ZNPlatformInfo() = default;

int ZNPlatformInfo::getString(const std::string& section, const std::string& key,
                              std::string* value) {
  try {
    std::string found;
    if (!pbba::GetRegistry()->GetString(section, key, &found)) return 0;
    if (value != nullptr) *value = found;
    return 1;
  } catch (...) {
    return 0;
  }
}
