// What the Linux storage manager keeps while one operation of its manager
// runs: the live mount table as last read and the stamp directory being
// written or read. The manager drops the memo when its outermost operation
// ends and after every mount or unmount it runs, so each answer is the one a
// fresh read would give then; only a mount made by another program between
// two questions of one operation goes unseen until the next mount, unmount
// or operation.
#ifndef PBBA_LINUX_OPERATIONMEMO_H_
#define PBBA_LINUX_OPERATIONMEMO_H_

#include <cstdint>
#include <list>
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
  // is empty.
  explicit MountTable(const std::string& path);
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;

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
  // The live mount table, read at the first question of the operation and
  // again at the first one after each mount or unmount.
  MountTable& RunTimeMounts();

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
  std::unique_ptr<MountTable> m_pRunTime;
  std::string m_sStampMountPath;
  StampDir* m_pStampDir = nullptr;
};

}  // namespace pbba::detail

#endif  // PBBA_LINUX_OPERATIONMEMO_H_
