// A disk volume: a node's view of a disk device.
#include "pbba/platform/ZNFRCDiskVolume.h"

#include <new>

#include <pbba/platform/ZNFRCMediaConfig.h>

#include "platform/mediaconfig/MediaObjects.h"
#include "platform/mediaconfig/MediaStore.h"

using pbba::detail::MediaStore;

// Keeps one node's view of a disk device and writes it as a disk_volume row. The setters only fill
// the object; Commit checks the links, stores a new device together with the volume when allowed,
// and then updates the configuration's maps. SetFerrand and SetDiskDevice must come before Commit,
// and Commit leaves an undo step with the configuration in case the surrounding write is rolled
// back.
ZNFRCDiskVolume::ZNFRCDiskVolume(ZNFRCObject* parent) : ZNFRCObject(ZNFRC_NODE_DISK_VOLUME) {
  if (parent) m_pMediaConfig = parent->GetMediaConfig();
}

void* ZNFRCDiskVolume::operator new(std::size_t size) {
  return pbba::detail::AllocateMediaObject("ZNFRCDiskVolume", size);
}
void ZNFRCDiskVolume::operator delete(void* p) noexcept { ::operator delete(p); }

// Adopt passes ownership of this volume to the node's configuration. A null node, or one without a
// configuration, leaves the earlier configuration in place.
void ZNFRCDiskVolume::SetFerrand(ZNFRCFerrand* node) {
  m_pFerrand = node;
  if (node && node->GetMediaConfig()) {
    m_pMediaConfig = node->GetMediaConfig();
    m_pMediaConfig->Adopt(this);
  }
}

void ZNFRCDiskVolume::SetDiskDevice(ZNFRCDiskDevice* device, bool bCommitDevice) {
  m_pDiskDevice = device;
  m_bCommitDevice = bCommitDevice;
}
void ZNFRCDiskVolume::SetVolume(const std::string& volumePath) { m_sVolume = volumePath; }
void ZNFRCDiskVolume::SetDetected(bool detected) { m_bDetected = detected; }

bool ZNFRCDiskVolume::Commit(bool bUpdate) {
  ZNFRCMediaConfig* config = m_pMediaConfig;
  if (!config) return false;
  if (!m_pFerrand || !m_pFerrand->IsCommitted() || !m_pDiskDevice) {
    config->SetLastErrorText("disk volume needs a node and a disk device");
    return false;
  }
  // An insert needs an object without a row and an update needs one with a row; a mismatch is
  // refused before the database is touched.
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
    // The body can run again after a lost server, so the id is read afresh. If the first run
    // inserted device 7 and was rolled back, the second must start from 0 and insert again, not
    // refer to 7.
    deviceId = m_pDiskDevice->GetRowId();
    if (deviceId == 0) {
      deviceId =
          store->Insert("INSERT INTO disk_device (kind, owner_node) VALUES (?, ?) RETURNING id",
                        {int64_t{m_pDiskDevice->GetKind()}, m_pFerrand->GetName()});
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
  // Row ids reach the objects only after the transaction succeeded, so a failure leaves both
  // uncommitted.
  ZNFRCDiskDevice* newDevice = nullptr;
  if (!m_pDiskDevice->IsCommitted()) {
    newDevice = m_pDiskDevice;
    newDevice->m_iRowId = deviceId;
    newDevice->m_pMediaConfig = config;
    config->Adopt(newDevice);
    config->Index(newDevice);
  }
  if (!bUpdate) {
    m_iRowId = volumeId;
    config->Index(this);
  }
  // Unindex finds the entry by the current id, so it has to run before the id is set to zero.
  config->Journal([config, this, newDevice, bUpdate] {
    if (!bUpdate) {
      config->Unindex(this);
      m_iRowId = 0;
    }
    if (newDevice) {
      config->Unindex(newDevice);
      newDevice->m_iRowId = 0;
    }
  });
  return true;
}
