// ZNFRCMountPath: a mount path of a disk library.
//
// Mount paths are made by ZNFRCMagLib::AddMountPath and owned by the media
// configuration. Deconfigure removes the path from its library in the
// database; the object itself stays valid (and IsDeconfigured() turns true)
// until the configuration is destroyed, so lists already handed out can
// still be walked.
#ifndef PBBA_PLATFORM_ZNFRCMOUNTPATH_H_
#define PBBA_PLATFORM_ZNFRCMOUNTPATH_H_

#include <cstdint>
#include <string>

#include <pbba/export.h>
#include <pbba/platform/ZNFRCObject.h>

class PBBA_EXPORT ZNFRCMountPath : public ZNFRCObject {
 public:
  static constexpr ZNFRCNodeType kNodeType = ZNFRC_NODE_MOUNT_PATH;
  ZNFRCMountPath();
  ~ZNFRCMountPath() override = default;

  const std::string& GetName() const { return m_sName; }
  // 4 and 5 are disk mount paths; other values are other media.
  int32_t GetMountPathType() const { return m_iType; }
  // The id of the disk device behind the path (signed 32-bit, like GetId).
  int32_t GetForeignAgantId() const {
    return static_cast<int32_t>(static_cast<uint32_t>(m_iForeignAgentId));
  }
  int32_t GetLibraryId() const {
    return static_cast<int32_t>(static_cast<uint32_t>(m_iLibraryRowId));
  }
  int32_t GetMaxWriters() const { return m_iMaxWriters; }
  int32_t GetMaxStreams() const { return m_iMaxStreams; }
  bool IsDeconfigured() const { return m_bDeconfigured; }

  // Removes the mount path from its library in one transaction. With
  // bRemoveFromLibrary false only the in-memory list forgets it. Returns
  // false, and leaves the path configured, when the database write fails.
  bool Deconfigure(bool bRemoveFromLibrary);

 private:
  friend class ZNFRCMediaConfig;
  friend class ZNFRCMagLib;
  std::string m_sName;
  int32_t m_iType = 0;
  int64_t m_iForeignAgentId = 0;
  int64_t m_iLibraryRowId = 0;
  int32_t m_iMaxWriters = 0;
  int32_t m_iMaxStreams = 0;
  bool m_bDeconfigured = false;
};

#endif  // PBBA_PLATFORM_ZNFRCMOUNTPATH_H_
