// ZNFRCMagLib: a disk library of the media configuration.
//
// A new library is made by the caller with new, set up with the setters and
// written with Commit(false). A successful commit hands it to the media
// configuration given with SetMediaConfig, which owns it from then on; after
// a failed commit it is still the caller's to delete. Libraries found in the
// configuration (GetMagLibList) are owned by it.
//
// On a committed library SetAliasName writes the alias at once. Alias names
// of disk-array libraries are unique: when another library of the same
// alias was written first (another process or appliance creating the same
// library at the same time), this object drops its own new row and takes
// over that library's identity, so one library remains.
#ifndef PBBA_PLATFORM_ZNFRCMAGLIB_H_
#define PBBA_PLATFORM_ZNFRCMAGLIB_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include <pbba/export.h>
#include <pbba/platform/MountPathInfo.h>
#include <pbba/platform/ZNFRCLinkedList.h>
#include <pbba/platform/ZNFRCObject.h>

class ZNFRCMountPath;

class PBBA_EXPORT ZNFRCMagLib : public ZNFRCObject {
 public:
  static constexpr ZNFRCNodeType kNodeType = ZNFRC_NODE_MAGLIB;
  ZNFRCMagLib();
  ~ZNFRCMagLib() override = default;

  void SetMediaConfig(ZNFRCMediaConfig* config);
  void SetAutoCreateStoragePolicy(bool flag);
  void SetMagLibType(int32_t type);
  void SetIsCreatedForDiskArrayFlag(bool flag);
  void SetLowWatermark(int32_t percent);
  void SetDeDupLocation(const std::string& path);
  // The library's own name (optional; GetAliasName falls back to it).
  void SetName(const std::string& name);
  // See the top of this file for committed libraries. A failed write leaves
  // the alias unchanged in memory and in the database.
  void SetAliasName(const std::string& alias);

  bool IsCreatedForDiskArray() const { return m_bDiskArray; }
  // The alias, or the library's own name when the alias is empty.
  const std::string& GetAliasName() const { return m_sAlias.empty() ? m_sName : m_sAlias; }
  const std::string& GetName() const { return m_sName; }
  int32_t GetMagLibType() const { return m_iType; }
  int32_t GetLowWatermark() const { return m_iLowWatermark; }
  const std::string& GetDeDupLocation() const { return m_sDeDupLocation; }
  bool GetAutoCreateStoragePolicy() const { return m_bAutoCreateStoragePolicy; }

  // The library's configured mount paths (re-read from the database when it
  // answers), as a copy list.
  ZNFRCLinkedList<ZNFRCMountPath> GetMountPathList();

  // Adds the mount path described by info to this committed library, in one
  // transaction. Returns the new mount path (owned by the configuration), or
  // null when: the library is not committed, info's library id is not this
  // library's, the path is empty or not terminated within its 1,052 bytes,
  // the library already holds a configured path of that name, or the write
  // fails.
  ZNFRCMountPath* AddMountPath(const MountPathInfo& info);

  // Writes a new library (bUpdate false) or the settings of a committed one
  // (bUpdate true). Returns true on success; on failure nothing is written.
  bool Commit(bool bUpdate);

  static void* operator new(std::size_t size);
  static void operator delete(void* p) noexcept;

 private:
  friend class ZNFRCMediaConfig;
  std::string m_sName;
  std::string m_sAlias;
  int32_t m_iType = 0;
  bool m_bDiskArray = false;
  int32_t m_iLowWatermark = 0;
  std::string m_sDeDupLocation;
  bool m_bAutoCreateStoragePolicy = false;
};

#endif  // PBBA_PLATFORM_ZNFRCMAGLIB_H_
