// A disk library: its settings, its alias and its mount paths.
#include "pbba/platform/ZNFRCMagLib.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <pbba/platform/ZNFRCMediaConfig.h>

#include "platform/mediaconfig/MediaObjects.h"
#include "platform/mediaconfig/MediaStore.h"

using pbba::detail::MediaParam;
using pbba::detail::MediaResult;
using pbba::detail::MediaStore;
using pbba::detail::ParseMediaInt;
using pbba::detail::RowOfId;

// Holds a disk library's settings and keeps its row, its alias and its mount paths in step with
// the database. Plain setters change memory until Commit writes them, whereas SetAliasName on a
// committed library and AddMountPath write at once. Each write runs in a store transaction first
// and touches the objects and the configuration's maps only on success, then journals how to take
// that change back. A library needs its configuration set before Commit, and a row before it can
// list or add mount paths.
ZNFRCMagLib::ZNFRCMagLib() : ZNFRCObject(ZNFRC_NODE_MAGLIB) {}

void* ZNFRCMagLib::operator new(std::size_t size) {
  return pbba::detail::AllocateMediaObject("ZNFRCMagLib", size);
}
void ZNFRCMagLib::operator delete(void* p) noexcept { ::operator delete(p); }

void ZNFRCMagLib::SetMediaConfig(ZNFRCMediaConfig* config) { m_pMediaConfig = config; }
void ZNFRCMagLib::SetAutoCreateStoragePolicy(bool flag) { m_bAutoCreateStoragePolicy = flag; }
void ZNFRCMagLib::SetMagLibType(int32_t type) { m_iType = type; }
void ZNFRCMagLib::SetIsCreatedForDiskArrayFlag(bool flag) { m_bDiskArray = flag; }
void ZNFRCMagLib::SetLowWatermark(int32_t percent) { m_iLowWatermark = percent; }
void ZNFRCMagLib::SetDeDupLocation(const std::string& path) { m_sDeDupLocation = path; }
void ZNFRCMagLib::SetName(const std::string& name) { m_sName = name; }

// On a committed disk-array library this can change which row the object stands for. If another
// disk-array library already has the alias, this one's empty row is deleted and the object takes
// over the other's id and settings. There is no return value; failures appear only in the
// configuration's error text.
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
    // Cleared on each run, since a row found by an earlier, rolled-back run would wrongly start
    // the takeover below.
    winner = MediaResult();
    if (m_bDiskArray && !alias.empty()) {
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
        // COUNT gives one row even for an empty library. With alias held by library 4, library 9
        // without mount paths is deleted and becomes 4; with one mount path the call fails and
        // both rows stay.
        if (ParseMediaInt(used.rows[0][0]) != 0) {
          store->SetError("disk library alias " + alias + " is taken by library " +
                          winner.rows[0][0]);
          return false;
        }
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
  if (!winner.rows.empty()) {
    const auto& w = winner.rows[0];
    // The old values are captured before they are overwritten below. The undo unindexes under the
    // other library's id first, then restores the old id and indexes again; the mount path list
    // comes back empty because only an empty library gives way.
    config->Journal([config, this, row, name = m_sName, alias = m_sAlias, type = m_iType,
                     diskArray = m_bDiskArray, watermark = m_iLowWatermark,
                     dedup = m_sDeDupLocation, autoCreate = m_bAutoCreateStoragePolicy] {
      config->Unindex(this);
      m_iRowId = row;
      m_sName = name;
      m_sAlias = alias;
      m_iType = type;
      m_bDiskArray = diskArray;
      m_iLowWatermark = watermark;
      m_sDeDupLocation = dedup;
      m_bAutoCreateStoragePolicy = autoCreate;
      config->Index(this);
      config->m_MountPaths[row];
    });
    // Has to precede the change of m_iRowId: the map key comes from the id, and the old entry
    // could no longer be found afterwards.
    config->Unindex(this);
    config->m_MountPaths.erase(row);
    // The indexes into w follow the column order of the SELECT above.
    m_iRowId = ParseMediaInt(w[0]);
    m_sName = w[1];
    m_sAlias = w[2];
    m_iType = static_cast<int32_t>(ParseMediaInt(w[3]));
    m_bDiskArray = ParseMediaInt(w[4]) != 0;
    m_iLowWatermark = static_cast<int32_t>(ParseMediaInt(w[5]));
    m_sDeDupLocation = w[6];
    m_bAutoCreateStoragePolicy = ParseMediaInt(w[7]) != 0;
    config->Index(this);
    return;
  }
  config->Journal([this, was = m_sAlias] { m_sAlias = was; });
  m_sAlias = alias;
}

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
  // The order must match the placeholders of both statements. The first seven values are shared;
  // the eighth is the owner node for INSERT or the row id for UPDATE.
  std::vector<MediaParam> values;
  values.emplace_back(m_sName);
  values.emplace_back(m_sAlias);
  values.emplace_back(int64_t{m_iType});
  values.emplace_back(int64_t{m_bDiskArray ? 1 : 0});
  values.emplace_back(int64_t{m_iLowWatermark});
  values.emplace_back(m_sDeDupLocation);
  values.emplace_back(int64_t{m_bAutoCreateStoragePolicy ? 1 : 0});
  int64_t id = m_iRowId;
  // The owner is set when the row is made and never changed.
  if (!bUpdate) values.emplace_back(config->GetOwnerNode());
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
        " auto_create_sp, owner_node) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        values);
    return id != 0;
  });
  if (!ok) {
    config->SetLastErrorText(store->Error());
    return false;
  }
  if (!bUpdate) {
    m_iRowId = id;
    config->Adopt(this);
    config->Index(this);
    // Creates an empty list. LoadPending takes an entry here as the sign that the library is still
    // known.
    config->m_MountPaths[id];
    config->Journal([config, this, id] {
      config->Unindex(this);
      config->m_MountPaths.erase(id);
      m_iRowId = 0;
    });
  }
  return true;
}

// Reads the paths from the database on each call and also overwrites the fields of those already
// loaded. If the read fails, the list holds the paths known in memory; an uncommitted library
// gives an empty list.
ZNFRCLinkedList<ZNFRCMountPath> ZNFRCMagLib::GetMountPathList() {
  ZNFRCLinkedList<ZNFRCMountPath> list;
  if (!m_pMediaConfig || !IsCommitted()) return list;
  m_pMediaConfig->LoadMountPaths(m_iRowId, false);
  for (ZNFRCMountPath* path : m_pMediaConfig->m_MountPaths[m_iRowId]) list.Append(path);
  return list;
}

ZNFRCMountPath* ZNFRCMagLib::AddMountPath(const MountPathInfo& info) {
  ZNFRCMediaConfig* config = m_pMediaConfig;
  if (!config || !IsCommitted()) return nullptr;
  if (info.m_iLibraryId != GetId()) {
    config->SetLastErrorText("mount path record names another disk library");
    return nullptr;
  }
  // The terminator must lie inside the fixed field, because the assignment to m_sName below reads
  // up to it and would otherwise run past the array.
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
  // The record carries the id as a signed 32-bit value; RowOfId turns it back into a row id, so -2
  // is stored as 4294967294.
  path->m_iForeignAgentId = RowOfId(info.m_iDeviceId);
  path->m_iLibraryRowId = m_iRowId;
  path->m_iMaxWriters = info.m_iMaxWriters;
  path->m_iMaxStreams = info.m_iMaxStreams;
  const int64_t libraryRow = m_iRowId;
  int64_t id = 0;
  const bool ok = store->Transaction([&](bool*) {
    // With the library row locked, another writer taking the same lock cannot add the same name
    // between the check and the insert.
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
        " max_streams, owner_node) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
        {libraryRow, path->m_sName, int64_t{path->m_iType}, path->m_iForeignAgentId,
         int64_t{path->m_iMaxWriters}, int64_t{path->m_iMaxStreams}, config->GetOwnerNode()});
    return id != 0;
  });
  if (!ok) {
    config->SetLastErrorText(store->Error());
    return nullptr;
  }
  path->m_iRowId = id;
  // Until here a failure frees the path through unique_ptr; from here the configuration owns it.
  ZNFRCMountPath* raw = path.release();
  config->Adopt(raw);
  config->Index(raw);
  config->m_MountPaths[libraryRow].push_back(raw);
  // The undone path stays owned by the configuration, so a pointer the caller still holds remains
  // valid; it is marked deconfigured and loses its row id.
  config->Journal([config, raw, libraryRow] {
    auto& list = config->m_MountPaths[libraryRow];
    list.erase(std::remove(list.begin(), list.end(), raw), list.end());
    config->Unindex(raw);
    raw->m_bDeconfigured = true;
    raw->m_iRowId = 0;
  });
  return raw;
}
