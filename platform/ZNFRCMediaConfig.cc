// The media-configuration classes over the configuration store.
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/ZNFRCMediaConfig.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "platform/MediaConfigTestHelper.h"
#include "platform/MediaStore.h"

using pbba::detail::MediaParam;
using pbba::detail::MediaResult;
using pbba::detail::MediaStore;
using pbba::detail::ParseMediaInt;

namespace pbba {
namespace {
// AllocateObject calls this hook before it takes memory; null means that no hook is set.
MediaAllocationHook g_pAllocationHook = nullptr;

// The hook runs before the allocation, so one that throws makes the new expression fail with no
// memory taken and no constructor run.
void* AllocateObject(const char* className, std::size_t size) {
  if (g_pAllocationHook) g_pAllocationHook(className);
  return ::operator new(size);
}

// Stored row ids are 0 .. 2^32-1; maps are keyed by GetId's signed value.
int32_t Key(int64_t rowId) { return static_cast<int32_t>(static_cast<uint32_t>(rowId)); }
// Undoes Key. The step through uint32_t prevents sign extension: id -1 becomes row 4294967295
// again, not row -1.
int64_t RowOf(int32_t id) { return static_cast<int64_t>(static_cast<uint32_t>(id)); }

// Accepts a name that can stand as a single path component. An empty name passes too; Bind has put
// the default in its place before it asks.
bool ValidInstanceName(const std::string& instance) {
  return instance.find('/') == std::string::npos && instance != "." && instance != ".." &&
         instance.find('\0') == std::string::npos;
}
}  // namespace

// Returns the hook that was set before, so that a caller can put it back when done.
MediaAllocationHook SetMediaAllocationHook(MediaAllocationHook hook) {
  MediaAllocationHook previous = g_pAllocationHook;
  g_pAllocationHook = hook;
  return previous;
}
}  // namespace pbba

using pbba::Key;
using pbba::RowOf;

// ---------------------------------------------------------------- objects

ZNFRCObject::ZNFRCObject(ZNFRCNodeType type) : m_eNodeType(type) {}
ZNFRCObject::~ZNFRCObject() = default;

ZNFRCFerrand::ZNFRCFerrand() : ZNFRCObject(ZNFRC_NODE_FERRAND) {}
ZNFRCFerrand::~ZNFRCFerrand() = default;

ZNFRCDiskDevice::ZNFRCDiskDevice() : ZNFRCObject(ZNFRC_NODE_DISK_DEVICE) {}
ZNFRCDiskDevice::~ZNFRCDiskDevice() = default;

// The new device has no row yet. It belongs to the caller until AddDiskDevice or the Commit of a
// volume that refers to it hands it to Adopt.
ZNFRCDiskDevice* ZNFRCDiskDevice::GetNewNetworkSharingDiskObject(int kind) {
  ZNFRCDiskDevice* device = new ZNFRCDiskDevice();
  device->m_iKind = kind;
  return device;
}

void* ZNFRCDiskDevice::operator new(std::size_t size) {
  return pbba::AllocateObject("ZNFRCDiskDevice", size);
}
// Pairs with the global operator new in AllocateObject; the hook is not told of releases.
void ZNFRCDiskDevice::operator delete(void* p) noexcept { ::operator delete(p); }

ZNFRCMountPath::ZNFRCMountPath() : ZNFRCObject(ZNFRC_NODE_MOUNT_PATH) {}
ZNFRCMountPath::~ZNFRCMountPath() = default;

// Takes the path out of the configuration in memory and, with bRemoveFromLibrary, deletes its row
// first. Without the flag the row stays, so the next LoadMountPaths of the library creates a new
// object for it. A second call does nothing and returns true.
bool ZNFRCMountPath::Deconfigure(bool bRemoveFromLibrary) {
  if (m_bDeconfigured) return true;
  ZNFRCMediaConfig* config = m_pMediaConfig;
  if (!config) return false;
  if (bRemoveFromLibrary) {
    MediaStore* store = config->Store();
    if (!store) return false;
    const int64_t row = m_iRowId;
    const bool ok = store->Transaction([&](bool*) {
      MediaResult r = store->Exec("DELETE FROM mount_path WHERE id = ?", {row});
      return r.ok;
    });
    if (!ok) {
      config->SetLastErrorText(store->Error());
      return false;
    }
  }
  // Memory changes only after the transaction has succeeded, so a failed delete leaves the path
  // listed and the call can be repeated. The object stays in m_Owned, which keeps pointers to it
  // valid until the configuration is destroyed.
  m_bDeconfigured = true;
  auto& list = config->m_MountPaths[m_iLibraryRowId];
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  config->Unindex(this);
  return true;
}

ZNFRCMagLib::ZNFRCMagLib() : ZNFRCObject(ZNFRC_NODE_MAGLIB) {}
ZNFRCMagLib::~ZNFRCMagLib() = default;

void* ZNFRCMagLib::operator new(std::size_t size) {
  return pbba::AllocateObject("ZNFRCMagLib", size);
}
void ZNFRCMagLib::operator delete(void* p) noexcept { ::operator delete(p); }

// Sets the link only. The configuration does not own the library until Commit(false) succeeds.
void ZNFRCMagLib::SetMediaConfig(ZNFRCMediaConfig* config) { m_pMediaConfig = config; }
// This setter and those below change memory only; Commit writes the values. Until then a load
// without refreshOnly, such as the one in GetMagLibList, replaces them with the stored ones.
void ZNFRCMagLib::SetAutoCreateStoragePolicy(bool flag) { m_bAutoCreateStoragePolicy = flag; }
void ZNFRCMagLib::SetMagLibType(int32_t type) { m_iType = type; }
void ZNFRCMagLib::SetIsCreatedForDiskArrayFlag(bool flag) { m_bDiskArray = flag; }
void ZNFRCMagLib::SetLowWatermark(int32_t percent) { m_iLowWatermark = percent; }
void ZNFRCMagLib::SetDeDupLocation(const std::string& path) { m_sDeDupLocation = path; }
void ZNFRCMagLib::SetName(const std::string& name) { m_sName = name; }

// On a committed library the alias is written to the store at once, unlike the other setters. If
// another disk array library holds the alias, this object becomes that library: when library 7
// asks for the alias of library 3 and has no mount paths, row 7 is deleted and the object
// continues with id 3 and the stored values of row 3. A failure shows only in the last error text,
// and the old alias stays.
void ZNFRCMagLib::SetAliasName(const std::string& alias) {
  if (!IsCommitted() || !m_pMediaConfig) {
    m_sAlias = alias;
    return;
  }
  ZNFRCMediaConfig* config = m_pMediaConfig;
  MediaStore* store = config->Store();
  if (!store) return;
  const int64_t row = m_iRowId;
  MediaResult winner;  // the library of that alias written first, if any
  const bool ok = store->Transaction([&](bool* retry) {
    // The body can run again after *retry, so the rows found by an earlier run must be dropped.
    winner = MediaResult();
    if (m_bDiskArray && !alias.empty()) {
      // The library's own row is excluded, so setting the alias it already has ends in the plain
      // UPDATE. With several matches the lowest id wins.
      winner = store->Exec(
          "SELECT id, name, alias, type, disk_array, low_watermark, dedup_location,"
          " auto_create_sp FROM maglib WHERE alias = ? AND disk_array = 1 AND id <> ?"
          " ORDER BY id",
          {alias, row});
      if (!winner.ok) return false;
      if (!winner.rows.empty()) {
        // Only a library that holds nothing yet gives way.
        MediaResult used =
            store->Exec("SELECT COUNT(*) FROM mount_path WHERE library_id = ?", {row});
        if (!used.ok) return false;
        if (ParseMediaInt(used.rows[0][0]) != 0) {
          // The text is left in the store because the code after the transaction reads the reason
          // from store->Error().
          store->SetError("disk library alias " + alias + " is taken by library " +
                          winner.rows[0][0]);
          return false;
        }
        // The row that stays has the alias already, so no UPDATE follows.
        return store->Exec("DELETE FROM maglib WHERE id = ?", {row}).ok;
      }
    }
    MediaResult r = store->Exec("UPDATE maglib SET alias = ? WHERE id = ?", {alias, row});
    if (!r.ok && r.uniqueViolation) *retry = true;  // written meanwhile: take it over
    return r.ok;
  });
  if (!ok) {
    config->SetLastErrorText(store->Error());
    return;
  }
  // Success with a winner row means that this library's own row is gone, and the object must take
  // over the identity of the winner.
  if (!winner.rows.empty()) {
    const auto& w = winner.rows[0];
    // Unindex looks the object up by its current id, so it has to come before m_iRowId changes;
    // otherwise the old key would still lead to this object.
    config->Unindex(this);
    config->m_MountPaths.erase(row);
    m_iRowId = ParseMediaInt(w[0]);
    m_sName = w[1];
    m_sAlias = w[2];
    m_iType = static_cast<int32_t>(ParseMediaInt(w[3]));
    m_bDiskArray = ParseMediaInt(w[4]) != 0;
    m_iLowWatermark = static_cast<int32_t>(ParseMediaInt(w[5]));
    m_sDeDupLocation = w[6];
    m_bAutoCreateStoragePolicy = ParseMediaInt(w[7]) != 0;
    // If the winner had been loaded as an object of its own, this replaces it in the map. That
    // older object stays owned but is no longer found by id.
    config->Index(this);
    return;
  }
  m_sAlias = alias;
}

// Inserts the library (bUpdate false) or rewrites its row (bUpdate true). The flag has to match
// the state of the object: a second insert or an update without a row is refused with an error
// text.
bool ZNFRCMagLib::Commit(bool bUpdate) {
  ZNFRCMediaConfig* config = m_pMediaConfig;
  if (!config) return false;
  MediaStore* store = config->Store();
  if (!store) return false;
  if (bUpdate != IsCommitted()) {
    config->SetLastErrorText(bUpdate ? "disk library is not committed"
                                     : "disk library is committed already");
    return false;
  }
  // The order follows the placeholders of both statements below. The UPDATE has one more, the id
  // in its WHERE clause, which is therefore appended last.
  std::vector<MediaParam> values;
  values.emplace_back(m_sName);
  values.emplace_back(m_sAlias);
  values.emplace_back(int64_t{m_iType});
  values.emplace_back(int64_t{m_bDiskArray ? 1 : 0});
  values.emplace_back(int64_t{m_iLowWatermark});
  values.emplace_back(m_sDeDupLocation);
  values.emplace_back(int64_t{m_bAutoCreateStoragePolicy ? 1 : 0});
  int64_t id = m_iRowId;
  if (bUpdate) values.emplace_back(id);
  const bool ok = store->Transaction([&](bool*) {
    if (bUpdate) {
      return store
          ->Exec(
              "UPDATE maglib SET name = ?, alias = ?, type = ?, disk_array = ?,"
              " low_watermark = ?, dedup_location = ?, auto_create_sp = ? WHERE id = ?",
              values)
          .ok;
    }
    id = store->Insert(
        "INSERT INTO maglib (name, alias, type, disk_array, low_watermark, dedup_location,"
        " auto_create_sp) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
        values);
    // Insert reports failure as id 0, which ends the transaction as failed.
    return id != 0;
  });
  if (!ok) {
    config->SetLastErrorText(store->Error());
    return false;
  }
  // The id is stored only after the transaction has succeeded, so after a failure the object still
  // counts as uncommitted and Commit(false) can be tried again. From Adopt on, the configuration
  // owns the library and the caller must not delete it.
  if (!bUpdate) {
    m_iRowId = id;
    config->Adopt(this);
    config->Index(this);
    config->m_MountPaths[id];
  }
  return true;
}

// Reads the paths from the store on each call, which overwrites the fields of known path objects.
// If the read fails, the list holds the paths known so far and the reason is in the last error
// text.
ZNFRCLinkedList<ZNFRCMountPath> ZNFRCMagLib::GetMountPathList() {
  ZNFRCLinkedList<ZNFRCMountPath> list;
  if (!m_pMediaConfig || !IsCommitted()) return list;
  m_pMediaConfig->LoadMountPaths(m_iRowId, false);
  for (ZNFRCMountPath* path : m_pMediaConfig->m_MountPaths[m_iRowId]) list.Append(path);
  return list;
}

// Checks the record, inserts the row and returns a path object that the configuration owns. Null
// means that nothing was added. The library must be committed, since the row refers to its id.
ZNFRCMountPath* ZNFRCMagLib::AddMountPath(const MountPathInfo& info) {
  ZNFRCMediaConfig* config = m_pMediaConfig;
  if (!config || !IsCommitted()) return nullptr;
  if (info.m_iLibraryId != GetId()) {
    config->SetLastErrorText("mount path record names another disk library");
    return nullptr;
  }
  // The field has a fixed size and must contain its NUL; without one, the assignment to m_sName
  // below would read past the end of the field.
  const void* end = std::memchr(info.m_szMountPath, '\0', sizeof(info.m_szMountPath));
  if (!end || info.m_szMountPath[0] == '\0') {
    config->SetLastErrorText("mount path is empty or longer than its field");
    return nullptr;
  }
  MediaStore* store = config->Store();
  if (!store) return nullptr;
  std::unique_ptr<ZNFRCMountPath> path(new ZNFRCMountPath());
  path->m_sName = info.m_szMountPath;
  path->m_iType = info.m_iMountPathType;
  // The record carries the signed form of the id, while the store keeps the row number.
  path->m_iForeignAgentId = RowOf(info.m_iDeviceId);
  path->m_iLibraryRowId = m_iRowId;
  path->m_iMaxWriters = info.m_iMaxWriters;
  path->m_iMaxStreams = info.m_iMaxStreams;
  const int64_t libraryRow = m_iRowId;
  int64_t id = 0;
  const bool ok = store->Transaction([&](bool*) {
    // This comes before the duplicate check, so that the check and the insert are made under the
    // same lock on the library.
    if (!store->LockLibrary(libraryRow)) return false;
    MediaResult dup = store->Exec("SELECT id FROM mount_path WHERE library_id = ? AND name = ?",
                                  {libraryRow, path->m_sName});
    if (!dup.ok) return false;
    if (!dup.rows.empty()) {
      store->SetError("disk library holds mount path " + path->m_sName + " already");
      return false;
    }
    id = store->Insert(
        "INSERT INTO mount_path (library_id, name, type, foreign_agent_id, max_writers,"
        " max_streams) VALUES (?, ?, ?, ?, ?, ?) RETURNING id",
        {libraryRow, path->m_sName, int64_t{path->m_iType}, path->m_iForeignAgentId,
         int64_t{path->m_iMaxWriters}, int64_t{path->m_iMaxStreams}});
    return id != 0;
  });
  if (!ok) {
    config->SetLastErrorText(store->Error());
    return nullptr;
  }
  // Until here the unique_ptr frees the path on each early return; from here on the configuration
  // is the owner. The id must be set before Index, which uses it as the key.
  path->m_iRowId = id;
  ZNFRCMountPath* raw = path.release();
  config->Adopt(raw);
  config->Index(raw);
  config->m_MountPaths[libraryRow].push_back(raw);
  return raw;
}

// The parent only supplies the configuration; it is not kept as the node of the volume, which
// SetFerrand sets.
ZNFRCDiskVolume::ZNFRCDiskVolume(ZNFRCObject* parent) : ZNFRCObject(ZNFRC_NODE_DISK_VOLUME) {
  if (parent) m_pMediaConfig = parent->GetMediaConfig();
}
ZNFRCDiskVolume::~ZNFRCDiskVolume() = default;

void* ZNFRCDiskVolume::operator new(std::size_t size) {
  return pbba::AllocateObject("ZNFRCDiskVolume", size);
}
void ZNFRCDiskVolume::operator delete(void* p) noexcept { ::operator delete(p); }

// With a node that has a configuration, this call also passes ownership of the volume to that
// configuration, even before Commit. The volume cannot be found by id until Commit has given it a
// row.
void ZNFRCDiskVolume::SetFerrand(ZNFRCFerrand* node) {
  m_pFerrand = node;
  if (node && node->GetMediaConfig()) {
    m_pMediaConfig = node->GetMediaConfig();
    m_pMediaConfig->Adopt(this);
  }
}

// The device is only referred to here. With bCommitDevice set, Commit may insert a device that has
// no row yet; without it, such a device makes Commit fail.
void ZNFRCDiskVolume::SetDiskDevice(ZNFRCDiskDevice* device, bool bCommitDevice) {
  m_pDiskDevice = device;
  m_bCommitDevice = bCommitDevice;
}
void ZNFRCDiskVolume::SetVolume(const std::string& volumePath) { m_sVolume = volumePath; }
void ZNFRCDiskVolume::SetDetected(bool detected) { m_bDetected = detected; }

// Writes the volume and, where needed, its device in one transaction, so a failed volume insert
// does not leave a new device row behind. Node and device must be set, and the node must have a
// row.
bool ZNFRCDiskVolume::Commit(bool bUpdate) {
  ZNFRCMediaConfig* config = m_pMediaConfig;
  if (!config) return false;
  if (!m_pFerrand || !m_pFerrand->IsCommitted() || !m_pDiskDevice) {
    config->SetLastErrorText("disk volume needs a node and a disk device");
    return false;
  }
  if (bUpdate != IsCommitted()) {
    config->SetLastErrorText(bUpdate ? "disk volume is not committed"
                                     : "disk volume is committed already");
    return false;
  }
  if (!m_pDiskDevice->IsCommitted() && !m_bCommitDevice) {
    config->SetLastErrorText("disk device is not committed");
    return false;
  }
  MediaStore* store = config->Store();
  if (!store) return false;
  int64_t deviceId = m_pDiskDevice->GetRowId();
  int64_t volumeId = m_iRowId;
  const int64_t nodeId = m_pFerrand->GetRowId();
  const bool ok = store->Transaction([&](bool*) {
    // Each run starts again from the device's own row id. An id left by an earlier run of the body
    // would belong to an insert that was undone.
    deviceId = m_pDiskDevice->GetRowId();
    if (deviceId == 0) {
      deviceId = store->Insert("INSERT INTO disk_device (kind) VALUES (?) RETURNING id",
                               {int64_t{m_pDiskDevice->GetKind()}});
      if (deviceId == 0) return false;
    }
    if (bUpdate) {
      return store
          ->Exec(
              "UPDATE disk_volume SET node_id = ?, device_id = ?, volume_path = ?, detected = ?"
              " WHERE id = ?",
              {nodeId, deviceId, m_sVolume, int64_t{m_bDetected ? 1 : 0}, volumeId})
          .ok;
    }
    volumeId = store->Insert(
        "INSERT INTO disk_volume (node_id, device_id, volume_path, detected)"
        " VALUES (?, ?, ?, ?) RETURNING id",
        {nodeId, deviceId, m_sVolume, int64_t{m_bDetected ? 1 : 0}});
    return volumeId != 0;
  });
  if (!ok) {
    config->SetLastErrorText(store->Error());
    return false;
  }
  // The new device gets its id only after success, and now belongs to the configuration. A device
  // added earlier through AddDiskDevice is already owned, but was not in the map for lack of an
  // id.
  if (!m_pDiskDevice->IsCommitted()) {
    m_pDiskDevice->m_iRowId = deviceId;
    m_pDiskDevice->m_pMediaConfig = config;
    config->Adopt(m_pDiskDevice);
    config->Index(m_pDiskDevice);
  }
  // Ownership was passed in SetFerrand, so the new volume only needs its id and its place in the
  // map.
  if (!bUpdate) {
    m_iRowId = volumeId;
    config->Index(this);
  }
  return true;
}

// ---------------------------------------------------------------- connection

ZNFRCDbInterface::ZNFRCDbInterface() = default;
ZNFRCDbInterface::~ZNFRCDbInterface() = default;

std::string ZNFRCDbInterface::DefaultInstance() { return "Instance001"; }

// Drops the old store first, so after a failure there is none, not the one of the previous
// instance. The instance name is kept, and a later call of Store tries it again.
bool ZNFRCDbInterface::Bind(const std::string& instance) {
  m_pStore.reset();
  m_bBound = false;
  m_sInstance = instance.empty() ? DefaultInstance() : instance;
  if (!pbba::ValidInstanceName(m_sInstance)) {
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

// Succeeds only if the store can be reached and its schema version equals kMediaSchemaVersion. A
// negative version means that it could not be read, and then the store's own error is reported.
bool ZNFRCDbInterface::TestConnectToOrvane() {
  MediaStore* store = Store();
  if (!store) return false;
  if (!store->Connect()) {
    m_sLastError = store->Error();
    return false;
  }
  const int version = store->SchemaVersion();
  if (version != pbba::kMediaSchemaVersion) {
    m_sLastError = version < 0 ? store->Error()
                               : store->Describe() + ": schema version " + std::to_string(version) +
                                     ", expected " + std::to_string(pbba::kMediaSchemaVersion);
    return false;
  }
  return true;
}

// Without an open store, a PostgreSQL location is given in general words instead of its text;
// other locations are returned as they are.
std::string ZNFRCDbInterface::GetLocationText() const {
  if (m_pStore) return m_pStore->Describe();
  if (pbba::IsPostgresLocation(m_sLocation)) return "PostgreSQL server";
  return m_sLocation;
}

// Opens the store on first use, with the default instance if none was named. Null means that Bind
// failed and m_sLastError says why, so callers return without setting a text of their own.
MediaStore* ZNFRCDbInterface::Store() {
  if (!m_bBound && !Bind(m_sInstance)) return nullptr;
  return m_pStore.get();
}

// ---------------------------------------------------------------- configuration

ZNFRCMediaConfig::ZNFRCMediaConfig() = default;

// The lists and maps hold plain pointers, so they are emptied before m_Owned destroys the objects.
// Pointers handed out earlier end here as well.
ZNFRCMediaConfig::~ZNFRCMediaConfig() {
  m_MountPaths.clear();
  m_NodeMaps.clear();
  m_Owned.clear();
}

// Makes the configuration the owner of the object. The search keeps an object from being entered
// twice, which would delete it twice; callers may therefore adopt again without checking.
void ZNFRCMediaConfig::Adopt(ZNFRCObject* object) {
  for (const auto& owned : m_Owned) {
    if (owned.get() == object) return;
  }
  object->m_pMediaConfig = this;
  m_Owned.emplace_back(object);
}

// The row id must be set already, as the key comes from it. An entry with the same key is
// replaced.
void ZNFRCMediaConfig::Index(ZNFRCObject* object) {
  m_NodeMaps[object->GetNodeType()][object->GetId()] = object;
}

// Removes the entry only if it still points to this object; the key may have passed to another
// one, as in the takeover in SetAliasName.
void ZNFRCMediaConfig::Unindex(ZNFRCObject* object) {
  auto& map = m_NodeMaps[object->GetNodeType()];
  auto it = map.find(object->GetId());
  if (it != map.end() && it->second == object) map.erase(it);
}

// Creates objects for new rows and renames known ones in place, so pointers to nodes stay valid.
// Nodes whose rows are gone remain in the map.
bool ZNFRCMediaConfig::LoadNodes() {
  MediaStore* store = Store();
  if (!store) return false;
  MediaResult r = store->Exec("SELECT id, name FROM ferrand ORDER BY id");
  if (!r.ok) {
    SetLastErrorText(r.error);
    return false;
  }
  auto& map = m_NodeMaps[ZNFRC_NODE_FERRAND];
  for (const auto& row : r.rows) {
    const int64_t id = ParseMediaInt(row[0]);
    auto it = map.find(Key(id));
    ZNFRCFerrand* node = it == map.end() ? nullptr : static_cast<ZNFRCFerrand*>(it->second);
    if (!node) {
      node = new ZNFRCFerrand();
      node->m_iRowId = id;
      Adopt(node);
      Index(node);
    }
    node->m_sName = row[1];
  }
  return true;
}

// An empty list of names selects every library. With refreshOnly, known libraries keep their
// fields, including values not yet committed, and only unknown rows are added.
bool ZNFRCMediaConfig::LoadLibraries(const std::list<std::string>& names, bool refreshOnly) {
  MediaStore* store = Store();
  if (!store) return false;
  MediaResult r = store->Exec(
      "SELECT id, name, alias, type, disk_array, low_watermark, dedup_location, auto_create_sp"
      " FROM maglib ORDER BY id");
  if (!r.ok) {
    SetLastErrorText(r.error);
    return false;
  }
  auto& map = m_NodeMaps[ZNFRC_NODE_MAGLIB];
  for (const auto& row : r.rows) {
    // The alias, when there is one, hides the name: a library named "lib1" with the alias "A" is
    // selected by "A" and not by "lib1".
    const std::string& effective = row[2].empty() ? row[1] : row[2];
    if (!names.empty() && std::find(names.begin(), names.end(), effective) == names.end()) {
      continue;
    }
    const int64_t id = ParseMediaInt(row[0]);
    auto it = map.find(Key(id));
    ZNFRCMagLib* lib = it == map.end() ? nullptr : static_cast<ZNFRCMagLib*>(it->second);
    if (lib && refreshOnly) continue;
    if (!lib) {
      lib = new ZNFRCMagLib();
      lib->m_iRowId = id;
      Adopt(lib);
      Index(lib);
      m_MountPaths[id];
    }
    lib->m_sName = row[1];
    lib->m_sAlias = row[2];
    lib->m_iType = static_cast<int32_t>(ParseMediaInt(row[3]));
    lib->m_bDiskArray = ParseMediaInt(row[4]) != 0;
    lib->m_iLowWatermark = static_cast<int32_t>(ParseMediaInt(row[5]));
    lib->m_sDeDupLocation = row[6];
    lib->m_bAutoCreateStoragePolicy = ParseMediaInt(row[7]) != 0;
  }
  return true;
}

// Brings the path list of a library in line with the store. With paths 4 and 5 in the list and
// rows 5 and 6 in the table, 6 is created, 4 is marked as deconfigured, and the list becomes 5, 6.
bool ZNFRCMediaConfig::LoadMountPaths(int64_t libraryRowId, bool refreshOnly) {
  MediaStore* store = Store();
  if (!store) return false;
  MediaResult r = store->Exec(
      "SELECT id, name, type, foreign_agent_id, max_writers, max_streams FROM mount_path"
      " WHERE library_id = ? ORDER BY id",
      {libraryRowId});
  if (!r.ok) {
    SetLastErrorText(r.error);
    return false;
  }
  auto& list = m_MountPaths[libraryRowId];
  auto& map = m_NodeMaps[ZNFRC_NODE_MOUNT_PATH];
  std::set<int64_t> present;
  std::vector<ZNFRCMountPath*> fresh;
  for (const auto& row : r.rows) {
    const int64_t id = ParseMediaInt(row[0]);
    present.insert(id);
    auto it = map.find(Key(id));
    ZNFRCMountPath* path = it == map.end() ? nullptr : static_cast<ZNFRCMountPath*>(it->second);
    // A known path keeps its fields but must still go into the new list, or it would vanish from
    // the library.
    if (path && refreshOnly) {
      fresh.push_back(path);
      continue;
    }
    if (!path) {
      path = new ZNFRCMountPath();
      path->m_iRowId = id;
      path->m_iLibraryRowId = libraryRowId;
      Adopt(path);
      Index(path);
    }
    path->m_sName = row[1];
    path->m_iType = static_cast<int32_t>(ParseMediaInt(row[2]));
    path->m_iForeignAgentId = ParseMediaInt(row[3]);
    path->m_iMaxWriters = static_cast<int32_t>(ParseMediaInt(row[4]));
    path->m_iMaxStreams = static_cast<int32_t>(ParseMediaInt(row[5]));
    fresh.push_back(path);
  }
  // Paths removed by another process are gone from the library.
  for (ZNFRCMountPath* old : list) {
    if (!present.count(old->GetRowId())) {
      // The object stays owned, so pointers to it remain valid; a later Deconfigure on it returns
      // true at once.
      old->m_bDeconfigured = true;
      Unindex(old);
    }
  }
  list = fresh;
  return true;
}

bool ZNFRCMediaConfig::LoadDevices(bool refreshOnly) {
  MediaStore* store = Store();
  if (!store) return false;
  MediaResult r = store->Exec("SELECT id, kind FROM disk_device ORDER BY id");
  if (!r.ok) {
    SetLastErrorText(r.error);
    return false;
  }
  auto& map = m_NodeMaps[ZNFRC_NODE_DISK_DEVICE];
  for (const auto& row : r.rows) {
    const int64_t id = ParseMediaInt(row[0]);
    auto it = map.find(Key(id));
    ZNFRCDiskDevice* device = it == map.end() ? nullptr : static_cast<ZNFRCDiskDevice*>(it->second);
    if (device && refreshOnly) continue;
    if (!device) {
      device = new ZNFRCDiskDevice();
      device->m_iRowId = id;
      Adopt(device);
      Index(device);
    }
    device->m_iKind = static_cast<int32_t>(ParseMediaInt(row[1]));
  }
  return true;
}

// Nodes and devices have to be loaded first, because the links are looked up in their maps. A row
// whose node or device is not there gets a null link.
bool ZNFRCMediaConfig::LoadVolumes(bool refreshOnly) {
  MediaStore* store = Store();
  if (!store) return false;
  MediaResult r = store->Exec(
      "SELECT id, node_id, device_id, volume_path, detected FROM disk_volume ORDER BY id");
  if (!r.ok) {
    SetLastErrorText(r.error);
    return false;
  }
  auto& map = m_NodeMaps[ZNFRC_NODE_DISK_VOLUME];
  for (const auto& row : r.rows) {
    const int64_t id = ParseMediaInt(row[0]);
    auto it = map.find(Key(id));
    ZNFRCDiskVolume* volume = it == map.end() ? nullptr : static_cast<ZNFRCDiskVolume*>(it->second);
    if (volume && refreshOnly) continue;
    if (!volume) {
      // No parent is needed, as Adopt sets the configuration.
      volume = new ZNFRCDiskVolume(nullptr);
      volume->m_iRowId = id;
      Adopt(volume);
      Index(volume);
    }
    volume->m_pFerrand =
        dynamic_cast<ZNFRCFerrand*>(FindInMap(ZNFRC_NODE_FERRAND, ParseMediaInt(row[1])));
    volume->m_pDiskDevice =
        dynamic_cast<ZNFRCDiskDevice*>(FindInMap(ZNFRC_NODE_DISK_DEVICE, ParseMediaInt(row[2])));
    volume->m_sVolume = row[3];
    volume->m_bDetected = ParseMediaInt(row[4]) != 0;
  }
  return true;
}

// Takes a row id as stored and turns it into the signed key; FindObject, in contrast, expects the
// signed id.
ZNFRCObject* ZNFRCMediaConfig::FindInMap(int type, int64_t rowId) {
  auto& map = m_NodeMaps[type];
  auto it = map.find(Key(rowId));
  return it == map.end() ? nullptr : it->second;
}

// Depth 0 reads nodes and libraries; from 1 on, devices, volumes and mount paths follow, in the
// order LoadVolumes needs. Returns 0, or -1 at the first failure, and what was loaded before it
// stays.
int ZNFRCMediaConfig::ReadCurrentConfig(const std::list<std::string>& libraryNames, int depth,
                                        bool refreshOnly) {
  bool ok = LoadNodes() && LoadLibraries(libraryNames, refreshOnly);
  if (ok && depth >= 1) {
    ok = LoadDevices(refreshOnly) && LoadVolumes(refreshOnly);
    std::vector<int64_t> libraries;
    // Covers the libraries in the map, so those loaded by earlier calls are read too, even if
    // libraryNames leaves them out.
    for (const auto& entry : m_NodeMaps[ZNFRC_NODE_MAGLIB]) {
      libraries.push_back(entry.second->GetRowId());
    }
    for (int64_t library : libraries) {
      if (!ok) break;
      ok = LoadMountPaths(library, refreshOnly);
    }
  }
  return ok ? 0 : -1;
}

// An empty result can mean a missing setting or a failed read; only the failure sets the error
// text.
std::string ZNFRCMediaConfig::GetServerName() {
  MediaStore* store = Store();
  if (!store) return "";
  MediaResult r =
      store->Exec("SELECT value FROM settings WHERE key = ?", {std::string("server_name")});
  if (!r.ok) {
    SetLastErrorText(r.error);
    return "";
  }
  return r.rows.empty() ? "" : r.rows[0][0];
}

namespace {
// The map is ordered by signed key, which puts row 2147483648 (key -2147483648) before row 1;
// sorting by row id restores the store's order. The map must hold objects of type T, as the cast
// is not checked.
template <class T>
ZNFRCLinkedList<T> SortedList(const std::map<int32_t, ZNFRCObject*>& map) {
  std::vector<T*> items;
  for (const auto& entry : map) items.push_back(static_cast<T*>(entry.second));
  std::sort(items.begin(), items.end(),
            [](const T* a, const T* b) { return a->GetRowId() < b->GetRowId(); });
  ZNFRCLinkedList<T> list;
  for (T* item : items) list.Append(item);
  return list;
}
}  // namespace

// A full reload that overwrites uncommitted changes to library objects. If it fails, the list
// shows what is in memory.
ZNFRCLinkedList<ZNFRCMagLib> ZNFRCMediaConfig::GetMagLibList() {
  LoadLibraries({}, false);
  return SortedList<ZNFRCMagLib>(m_NodeMaps[ZNFRC_NODE_MAGLIB]);
}

ZNFRCLinkedList<ZNFRCFerrand> ZNFRCMediaConfig::GetFerrandList() {
  LoadNodes();
  return SortedList<ZNFRCFerrand>(m_NodeMaps[ZNFRC_NODE_FERRAND]);
}

// Reads the nodes again first, so a node added by another process is found. The name must match
// exactly.
ZNFRCFerrand* ZNFRCMediaConfig::FindDBNode(const std::string& name) {
  LoadNodes();
  for (const auto& entry : m_NodeMaps[ZNFRC_NODE_FERRAND]) {
    ZNFRCFerrand* node = static_cast<ZNFRCFerrand*>(entry.second);
    if (node->GetName() == name) return node;
  }
  return nullptr;
}

// Returns the live map, which later loads change. The range check relies on the node types being
// consecutive from ferrand to disk volume; other values get a shared empty map.
const std::map<int32_t, ZNFRCObject*>& ZNFRCMediaConfig::GetNodeMap(int typeHint) {
  static const std::map<int32_t, ZNFRCObject*> kEmpty;
  if (typeHint < ZNFRC_NODE_FERRAND || typeHint > ZNFRC_NODE_DISK_VOLUME) return kEmpty;
  return m_NodeMaps[typeHint];
}

// Looks in memory first and reads the store only on a miss, then looks once more. The loads use
// refreshOnly where they have it, so a search does not overwrite uncommitted fields. A hit in
// memory is not checked against the store.
ZNFRCObject* ZNFRCMediaConfig::FindObject(int32_t id, int typeHint) {
  const auto& map = GetNodeMap(typeHint);
  auto it = map.find(id);
  if (it != map.end()) return it->second;
  switch (typeHint) {
    case ZNFRC_NODE_FERRAND:
      LoadNodes();
      break;
    case ZNFRC_NODE_MAGLIB:
      LoadLibraries({}, true);
      break;
    case ZNFRC_NODE_DISK_DEVICE:
      LoadDevices(true);
      break;
    // Nodes and devices come first so that the links of new volumes can be resolved.
    case ZNFRC_NODE_DISK_VOLUME:
      LoadNodes();
      LoadDevices(true);
      LoadVolumes(true);
      break;
    // The id alone does not tell the library, and paths are read by library, so the paths of each
    // known library are loaded.
    case ZNFRC_NODE_MOUNT_PATH: {
      LoadLibraries({}, true);
      std::vector<int64_t> libraries;
      for (const auto& entry : m_NodeMaps[ZNFRC_NODE_MAGLIB]) {
        libraries.push_back(entry.second->GetRowId());
      }
      for (int64_t library : libraries) LoadMountPaths(library, true);
      break;
    }
    default:
      return nullptr;
  }
  const auto& again = GetNodeMap(typeHint);
  it = again.find(id);
  return it == again.end() ? nullptr : it->second;
}

// Takes ownership of the device. One without a row is not indexed, since it has no id to be found
// by; the Commit of its volume does that later.
void ZNFRCMediaConfig::AddDiskDevice(ZNFRCDiskDevice* device) {
  if (!device) return;
  Adopt(device);
  if (device->IsCommitted()) Index(device);
}
