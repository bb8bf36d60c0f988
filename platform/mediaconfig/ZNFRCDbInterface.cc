// The connection of a media configuration to its instance's database.
#include "pbba/platform/ZNFRCDbInterface.h"

#include <string>

#include <pbba/platform/MediaConfig.h>

#include "platform/mediaconfig/MediaStore.h"

using pbba::detail::MediaStore;

namespace {
// Ties a media configuration to the database of one instance. Bind checks the name, turns it into
// a location and opens a MediaStore there; Store hands that store out and binds on demand, so
// Initialize need not come first. Opening does not prove that the database is usable:
// TestConnectToOrvane connects and compares schema versions.
bool ValidInstanceName(const std::string& instance) {
  return instance.find('/') == std::string::npos && instance != "." && instance != ".." &&
         instance.find('\0') == std::string::npos;
}
}  // namespace

ZNFRCDbInterface::ZNFRCDbInterface() = default;
ZNFRCDbInterface::~ZNFRCDbInterface() = default;

std::string ZNFRCDbInterface::DefaultInstance() { return "Instance001"; }

bool ZNFRCDbInterface::Bind(const std::string& instance) {
  // The old store goes before any check can fail, so a failed Bind never leaves the former
  // instance's store in use.
  m_pStore.reset();
  m_bBound = false;
  m_sInstance = instance.empty() ? DefaultInstance() : instance;
  if (!ValidInstanceName(m_sInstance)) {
    m_sLastError = "invalid instance name";
    return false;
  }
  m_sLocation = pbba::MediaConfigLocation(m_sInstance);
  std::string error;
  m_pStore = MediaStore::Open(m_sLocation, false, &error);
  if (!m_pStore) {
    m_sLastError = error;
    return false;
  }
  m_bBound = true;
  return true;
}

bool ZNFRCDbInterface::Initialize(const std::string& instance) { return Bind(instance); }

bool ZNFRCDbInterface::TestConnectToOrvane() {
  MediaStore* store = Store();
  if (!store) return false;
  if (!store->Connect()) {
    m_sLastError = store->Error();
    return false;
  }
  const int version = store->SchemaVersion();
  if (version != pbba::kMediaSchemaVersion) {
    // A negative version means the read failed, so the store's own error is shown. Version 0 gets
    // the mismatch text without the hint below.
    m_sLastError = version < 0 ? store->Error()
                               : store->Describe() + ": schema version " + std::to_string(version) +
                                     ", expected " + std::to_string(pbba::kMediaSchemaVersion);
    // A database of an earlier version is brought up to date by its owner.
    if (version > 0 && version < pbba::kMediaSchemaVersion) {
      m_sLastError += "; pbba media init brings it up to date";
    }
    return false;
  }
  return true;
}

bool ZNFRCDbInterface::ServerLost() const { return m_pStore && m_pStore->ServerLost(); }

std::string ZNFRCDbInterface::GetLocationText() const {
  if (m_pStore) return m_pStore->Describe();
  if (pbba::IsPostgresLocation(m_sLocation)) return "PostgreSQL server";
  return m_sLocation;
}

MediaStore* ZNFRCDbInterface::Store() {
  // While unbound, each call tries to bind again, so a failed open is not final.
  if (!m_bBound && !Bind(m_sInstance)) return nullptr;
  return m_pStore.get();
}
