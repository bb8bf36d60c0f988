// The media configuration: the objects read from the database, kept in maps
// by id, and the lists and lookups over them.
#include "pbba/platform/ZNFRCMediaConfig.h"

#include <algorithm>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/mediaconfig/MediaStore.h"

using pbba::detail::IdOfRow;
using pbba::detail::MediaParam;
using pbba::detail::MediaResult;
using pbba::detail::MediaStore;
using pbba::detail::ParseMediaInt;

// Mirrors the database in memory: rows become objects owned by m_Owned, and m_NodeMaps finds them
// by type and id. Loaders update known objects in place, so pointers handed out stay valid across
// reads. ReadCurrentConfig loads nodes and libraries and only marks the rest as due, which
// GetNodeMap then loads through LoadPending. Between BeginWrite and CommitWrite or RollbackWrite,
// objects journal undo steps, and a write that does not commit replays them so that memory matches
// the database again.
ZNFRCMediaConfig::ZNFRCMediaConfig() = default;

ZNFRCMediaConfig::~ZNFRCMediaConfig() {
  // The undo steps use raw pointers to the objects, so they must run before m_Owned frees those.
  if (m_bInWrite) RollbackWrite();
  m_MountPaths.clear();
  m_NodeMaps.clear();
  m_Owned.clear();
}

// Takes ownership once. The scan matters because volumes and devices can be handed in repeatedly,
// and a second owning entry would delete the object twice.
void ZNFRCMediaConfig::Adopt(ZNFRCObject* object) {
  for (const auto& owned : m_Owned) {
    if (owned.get() == object) return;
  }
  object->m_pMediaConfig = this;
  m_Owned.emplace_back(object);
}

// The id is set first because Index derives the key from it.
void ZNFRCMediaConfig::AddLoaded(ZNFRCObject* object, int64_t rowId) {
  object->m_iRowId = rowId;
  Adopt(object);
  Index(object);
}

void ZNFRCMediaConfig::Index(ZNFRCObject* object) {
  m_NodeMaps[object->GetNodeType()][object->GetId()] = object;
}

// Call it while the object still has the id it was indexed under. An entry that now belongs to
// another object with the same id is left alone.
void ZNFRCMediaConfig::Unindex(ZNFRCObject* object) {
  auto& map = m_NodeMaps[object->GetNodeType()];
  auto it = map.find(object->GetId());
  if (it != map.end() && it->second == object) map.erase(it);
}

bool ZNFRCMediaConfig::LoadNodes() {
  MediaStore* store = Store();
  if (!store) return false;
  MediaResult r = store->Exec("SELECT id, name FROM ferrand ORDER BY id");
  if (!r.ok) {
    SetLastErrorText(r.error);
    return false;
  }
  for (const auto& row : r.rows) {
    const int64_t id = ParseMediaInt(row[0]);
    auto* node = static_cast<ZNFRCFerrand*>(FindInMap(ZNFRC_NODE_FERRAND, id));
    if (!node) {
      node = new ZNFRCFerrand();
      AddLoaded(node, id);
    }
    node->m_sName = row[1];
  }
  return true;
}

// An empty names list selects every library. Otherwise the alias decides, and the name counts only
// when the alias is empty: a library named "Lib1" with alias "Pool" is matched by "Pool" alone.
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
  for (const auto& row : r.rows) {
    const std::string& effective = row[2].empty() ? row[1] : row[2];
    if (!names.empty() && std::find(names.begin(), names.end(), effective) == names.end()) {
      continue;
    }
    const int64_t id = ParseMediaInt(row[0]);
    auto* lib = static_cast<ZNFRCMagLib*>(FindInMap(ZNFRC_NODE_MAGLIB, id));
    // With refreshOnly, known libraries keep their values in memory and only new rows are added.
    if (lib && refreshOnly) continue;
    if (!lib) {
      lib = new ZNFRCMagLib();
      AddLoaded(lib, id);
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

// Makes the library's list match the table. If it held paths 3 and 5 and the table now has 5 and
// 8, the list becomes 5 and 8, and path 3 is marked deconfigured and unindexed. A failed read
// leaves the list as it was.
bool ZNFRCMediaConfig::LoadMountPaths(int64_t libraryRowId, bool refreshOnly) {
  m_PendingMountPaths.erase(libraryRowId);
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
  std::set<int64_t> present;
  std::vector<ZNFRCMountPath*> fresh;
  for (const auto& row : r.rows) {
    const int64_t id = ParseMediaInt(row[0]);
    present.insert(id);
    auto* path = static_cast<ZNFRCMountPath*>(FindInMap(ZNFRC_NODE_MOUNT_PATH, id));
    if (path && refreshOnly) {
      // The path keeps its fields but must still enter the new list, which replaces the old one as
      // a whole.
      fresh.push_back(path);
      continue;
    }
    if (!path) {
      path = new ZNFRCMountPath();
      AddLoaded(path, id);
      path->m_iLibraryRowId = libraryRowId;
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
      // The object is not deleted, since callers may still hold it; the configuration keeps owning
      // it.
      old->m_bDeconfigured = true;
      Unindex(old);
    }
  }
  list = fresh;
  return true;
}

bool ZNFRCMediaConfig::LoadDevices(bool refreshOnly) {
  // The mark is cleared before the read, so a failed load is not left due and repeated by each
  // later lookup.
  m_PendingDevices = Pending();
  MediaStore* store = Store();
  if (!store) return false;
  MediaResult r = store->Exec("SELECT id, kind FROM disk_device ORDER BY id");
  if (!r.ok) {
    SetLastErrorText(r.error);
    return false;
  }
  for (const auto& row : r.rows) {
    const int64_t id = ParseMediaInt(row[0]);
    auto* device = static_cast<ZNFRCDiskDevice*>(FindInMap(ZNFRC_NODE_DISK_DEVICE, id));
    if (device && refreshOnly) continue;
    if (!device) {
      device = new ZNFRCDiskDevice();
      AddLoaded(device, id);
    }
    device->m_iKind = static_cast<int32_t>(ParseMediaInt(row[1]));
  }
  return true;
}

bool ZNFRCMediaConfig::LoadVolumes(bool refreshOnly) {
  // A volume names its device: the devices first, when they are due.
  LoadPending(ZNFRC_NODE_DISK_DEVICE);
  m_PendingVolumes = Pending();
  MediaStore* store = Store();
  if (!store) return false;
  MediaResult r = store->Exec(
      "SELECT id, node_id, device_id, volume_path, detected FROM disk_volume ORDER BY id");
  if (!r.ok) {
    SetLastErrorText(r.error);
    return false;
  }
  for (const auto& row : r.rows) {
    const int64_t id = ParseMediaInt(row[0]);
    auto* volume = static_cast<ZNFRCDiskVolume*>(FindInMap(ZNFRC_NODE_DISK_VOLUME, id));
    if (volume && refreshOnly) continue;
    if (!volume) {
      volume = new ZNFRCDiskVolume(nullptr);
      AddLoaded(volume, id);
    }
    // The links are resolved through the maps, not the database, so they become null when the node
    // or device has not been loaded.
    volume->m_pFerrand =
        dynamic_cast<ZNFRCFerrand*>(FindInMap(ZNFRC_NODE_FERRAND, ParseMediaInt(row[1])));
    volume->m_pDiskDevice =
        dynamic_cast<ZNFRCDiskDevice*>(FindInMap(ZNFRC_NODE_DISK_DEVICE, ParseMediaInt(row[2])));
    volume->m_sVolume = row[3];
    volume->m_bDetected = ParseMediaInt(row[4]) != 0;
  }
  return true;
}

// Keys are signed 32-bit ids, so row 4294967295 is looked up as -1.
ZNFRCObject* ZNFRCMediaConfig::FindInMap(int type, int64_t rowId) {
  auto& map = m_NodeMaps[type];
  auto it = map.find(IdOfRow(rowId));
  return it == map.end() ? nullptr : it->second;
}

// Returns 0 on success and -1 on failure. Depth 0 stops after nodes and libraries.
int ZNFRCMediaConfig::ReadCurrentConfig(const std::list<std::string>& libraryNames, int depth,
                                        bool refreshOnly) {
  bool ok = LoadNodes() && LoadLibraries(libraryNames, refreshOnly);
  if (ok && depth >= 1) {
    // Mount paths, devices and volumes are read when first asked for: a
    // list or look-up of their kind reads them then, as they are then.
    auto pend = [refreshOnly](Pending& p) {
      // When requests overlap, a full read wins: refreshOnly survives only if both the waiting and
      // the new request ask for it.
      p.refreshOnly = p.pending ? p.refreshOnly && refreshOnly : refreshOnly;
      p.pending = true;
    };
    pend(m_PendingDevices);
    pend(m_PendingVolumes);
    for (const auto& entry : m_NodeMaps[ZNFRC_NODE_MAGLIB]) {
      pend(m_PendingMountPaths[entry.second->GetRowId()]);
    }
  }
  return ok ? 0 : -1;
}

void ZNFRCMediaConfig::LoadPending(int type) {
  if (type == ZNFRC_NODE_MOUNT_PATH) {
    while (!m_PendingMountPaths.empty()) {
      const auto first = m_PendingMountPaths.begin();
      const int64_t library = first->first;
      // Copied before the erase, which invalidates the iterator. Removing the entry before loading
      // also ends the loop when a load fails.
      const bool refreshOnly = first->second.refreshOnly;
      m_PendingMountPaths.erase(first);
      // A library may have been dropped since it was marked, by an undo or an alias takeover.
      // Loading it anyway would create its list again.
      if (m_MountPaths.count(library) != 0) LoadMountPaths(library, refreshOnly);
    }
  }
  if ((type == ZNFRC_NODE_DISK_DEVICE || type == ZNFRC_NODE_DISK_VOLUME) &&
      m_PendingDevices.pending) {
    LoadDevices(m_PendingDevices.refreshOnly);
  }
  if (type == ZNFRC_NODE_DISK_VOLUME && m_PendingVolumes.pending) {
    LoadVolumes(m_PendingVolumes.refreshOnly);
  }
}

// Gives "" both for a missing setting and for a failed read; ReadServerName tells the two apart by
// its result.
std::string ZNFRCMediaConfig::GetServerName() {
  std::string name;
  ReadServerName(&name);
  return name;
}

bool ZNFRCMediaConfig::ReadServerName(std::string* name) {
  MediaStore* store = Store();
  if (!store) return false;
  MediaResult r =
      store->Exec("SELECT value FROM settings WHERE key = ?", {std::string("server_name")});
  if (!r.ok) {
    SetLastErrorText(r.error);
    return false;
  }
  *name = r.rows.empty() ? "" : r.rows[0][0];
  return true;
}

namespace {
// Sorts by row id because the map's signed keys order large ids wrongly: row 3000000000 has key
// -1294967296 and would come before row 1.
template <class T>
ZNFRCLinkedList<T> SortedList(const std::map<int32_t, ZNFRCObject*>& map) {
  std::vector<T*> items;
  items.reserve(map.size());
  for (const auto& entry : map) items.push_back(static_cast<T*>(entry.second));
  std::sort(items.begin(), items.end(),
            [](const T* a, const T* b) { return a->GetRowId() < b->GetRowId(); });
  ZNFRCLinkedList<T> list;
  for (T* item : items) list.Append(item);
  return list;
}
}  // namespace

// Reads the table on each call; if that fails, the libraries already in memory are listed.
ZNFRCLinkedList<ZNFRCMagLib> ZNFRCMediaConfig::GetMagLibList() {
  LoadLibraries({}, false);
  return SortedList<ZNFRCMagLib>(m_NodeMaps[ZNFRC_NODE_MAGLIB]);
}

ZNFRCLinkedList<ZNFRCFerrand> ZNFRCMediaConfig::GetFerrandList() {
  LoadNodes();
  return SortedList<ZNFRCFerrand>(m_NodeMaps[ZNFRC_NODE_FERRAND]);
}

ZNFRCFerrand* ZNFRCMediaConfig::FindDBNode(const std::string& name) {
  LoadNodes();
  for (const auto& entry : m_NodeMaps[ZNFRC_NODE_FERRAND]) {
    ZNFRCFerrand* node = static_cast<ZNFRCFerrand*>(entry.second);
    if (node->GetName() == name) return node;
  }
  return nullptr;
}

// Returns the live map, not a copy, so later loads and removals show through the reference. The
// range check relies on the order of the type constants; other values get a shared empty map.
const std::map<int32_t, ZNFRCObject*>& ZNFRCMediaConfig::GetNodeMap(int typeHint) {
  static const std::map<int32_t, ZNFRCObject*> kEmpty;
  if (typeHint < ZNFRC_NODE_FERRAND || typeHint > ZNFRC_NODE_DISK_VOLUME) return kEmpty;
  LoadPending(typeHint);
  return m_NodeMaps[typeHint];
}

// Looks in memory first and reads the database only on a miss, then looks once more. Apart from
// node names, which LoadNodes always refreshes, these reads leave known objects' fields alone, so
// unsaved settings survive a lookup.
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
    case ZNFRC_NODE_DISK_VOLUME:
      // Nodes and devices come first so that new volumes can resolve their links.
      LoadNodes();
      LoadDevices(true);
      LoadVolumes(true);
      break;
    case ZNFRC_NODE_MOUNT_PATH: {
      LoadLibraries({}, true);
      // The ids are copied out first, because loading paths adds to m_NodeMaps while the loop
      // would still be walking it.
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

void ZNFRCMediaConfig::AddDiskDevice(ZNFRCDiskDevice* device) {
  if (!device) return;
  Adopt(device);
  // A device without a row has no id to be found by; ZNFRCDiskVolume::Commit indexes it once it is
  // stored.
  if (device->IsCommitted()) Index(device);
}

std::string ZNFRCMediaConfig::NodeRefusal(const std::string& node) {
  MediaStore* store = Store();
  // The error text serves as the refusal here, since an empty string would mean that the node is
  // allowed.
  if (!store) return GetLastErrorText();
  return store->NodeRefusal(node);
}

bool ZNFRCMediaConfig::BeginWrite(const std::string& scope) {
  if (m_bInWrite) {
    SetLastErrorText("a write of this configuration is open already");
    return false;
  }
  // Set before anything can fail, so after a failed begin the write still counts as open and has
  // to be ended with CommitWrite or RollbackWrite. The refusal of a second write above leaves the
  // first one untouched.
  m_bInWrite = true;
  MediaStore* store = Store();
  if (!store) return false;
  if (store->BeginWrite(scope)) return true;
  SetLastErrorText(store->Error());
  return false;
}

bool ZNFRCMediaConfig::CommitWrite() {
  if (!m_bInWrite) {
    SetLastErrorText("no write of this configuration is open");
    return false;
  }
  MediaStore* store = Store();
  m_bInWrite = false;
  if (store && store->CommitWrite()) {
    m_Undo.clear();
    return true;
  }
  if (store) SetLastErrorText(store->Error());
  // The database kept nothing of the write, so the objects go back to their state before it.
  Undo();
  return false;
}

// Does nothing when no write is open, so a repeated call is harmless.
void ZNFRCMediaConfig::RollbackWrite() {
  if (!m_bInWrite) return;
  m_bInWrite = false;
  if (MediaStore* store = Store()) store->RollbackWrite();
  Undo();
}

void ZNFRCMediaConfig::Journal(std::function<void()> undo) {
  // Outside a write each change has already been committed by its own transaction, so there is
  // nothing to take back later.
  if (!m_bInWrite) return;
  m_Undo.push_back(std::move(undo));
}

void ZNFRCMediaConfig::Undo() {
  // Newest first, as later steps build on earlier ones. For a library and a path added in one
  // write, the path's undo must run before the library's erases the mount path list, or its lookup
  // would create that list anew.
  for (auto it = m_Undo.rbegin(); it != m_Undo.rend(); ++it) (*it)();
  m_Undo.clear();
}
