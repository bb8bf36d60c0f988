// What the Linux storage manager keeps while one operation of its manager
// runs: the stamp directory being written or read, and the registry
// settings it read. The manager drops the memo when its outermost operation
// ends; only a registry edit another program made during an operation goes
// unseen until the next one. And one read of a mount table.
#ifndef PBBA_LINUX_OPERATIONMEMO_H_
#define PBBA_LINUX_OPERATIONMEMO_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pbba/manager/StorageManager.h>
#include <pbba/platform/ZnMntParser.h>

#include "linux/StampFile.h"

namespace pbba::detail {

// One read of a mount table, with the device numbers of its backing devices
// looked up once, when first needed.
class MountTable {
 public:
  // Reads path through the mount-table parser; a table that cannot be read
  // is empty. Every question of the manager about the live mounts reads
  // the table afresh.
  explicit MountTable(const std::string& path);
  ~MountTable() = default;
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;
  MountTable(MountTable&&) = delete;
  MountTable& operator=(MountTable&&) = delete;

  const std::list<ZnMntInfo>& entries() const { return m_entries; }

  // The entry that says where blkDev is mounted: the first whose backing
  // device is blkDev character for character, else the first whose backing
  // device is the same block device under another name (equal device
  // numbers through pbba::GetDeviceNodes). Null when there is none.
  const ZnMntInfo* FindDevice(const std::string& blkDev);

 private:
  std::list<ZnMntInfo> m_entries;
  // Per entry in table order: whether it names a block device, and its
  // device number. Empty until the first look-up by number.
  std::vector<std::pair<bool, uint64_t>> m_numbers;
};

class LinuxOperationMemo : public pbba::OperationMemo {
 public:
  // A registry setting as the operation first read it (the default already
  // put in place of a missing or empty one), or null.
  const std::string* Setting(const std::string& key) const {
    auto it = m_settings.find(key);
    return it != m_settings.end() ? &it->second : nullptr;
  }
  void SetSetting(const std::string& key, const std::string& value) { m_settings[key] = value; }

  // The stamp directory a dump or read of a whole stamp has open, or null.
  // Only a field of that mount path uses it.
  StampDir* OpenStampDir(const std::string& mountPath) const {
    return m_pStampDir != nullptr && m_sStampMountPath == mountPath ? m_pStampDir : nullptr;
  }
  void SetStampDir(const std::string& mountPath, StampDir* dir) {
    m_sStampMountPath = mountPath;
    m_pStampDir = dir;
  }

 private:
  std::map<std::string, std::string> m_settings;
  std::string m_sStampMountPath;
  StampDir* m_pStampDir = nullptr;
};

}  // namespace pbba::detail

#endif  // PBBA_LINUX_OPERATIONMEMO_H_
