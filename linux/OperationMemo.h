// What the Linux storage manager keeps while one operation of its manager
// runs: the stamp directory being written or read, and the registry
// settings it read. The manager drops the memo when its outermost operation
// ends; only a registry edit another program made during an operation goes
// unseen until the next one. And one read of a mount table.
//
// A run over many devices reads the mount table once for all of them
// (RunMounts): each mount and unmount of the run is entered in the table
// the run read, and only one that failed, leaving the table unknown, makes
// the next question read it again. Outside a run every question about the
// live mounts reads the table afresh.
#ifndef PBBA_LINUX_OPERATIONMEMO_H_
#define PBBA_LINUX_OPERATIONMEMO_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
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
  // The table before with the mount of entry added on top.
  MountTable(const MountTable& before, const ZnMntInfo& entry);
  // The table before without the mount on top at mountPoint.
  MountTable(const MountTable& before, const std::string& mountPoint);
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
  // Safe to ask from several threads at once.
  const ZnMntInfo* FindDevice(const std::string& blkDev) const;

 private:
  std::list<ZnMntInfo> m_entries;
  // Per entry in table order: whether it names a block device, and its
  // device number. Empty until the first look-up by number.
  mutable std::mutex m_NumbersMutex;
  mutable std::vector<std::pair<bool, uint64_t>> m_numbers;
};

// The live mount table of a run over many devices, installed as the
// process-wide one for its lifetime (inside another one it does nothing).
// Its tables are never changed once handed out: a change makes a new one,
// so a worker reading a table is never disturbed by another's mount.
class RunMounts {
 public:
  RunMounts();
  ~RunMounts();
  RunMounts(const RunMounts&) = delete;
  RunMounts& operator=(const RunMounts&) = delete;

  // The installed one, or null outside a run.
  static RunMounts* Current();

  // The table as the run knows it, read now when it is not known.
  std::shared_ptr<const MountTable> Table();
  // How many times the table was read so far.
  uint64_t Reads();
  // A mount of the run succeeded, or an unmount did, that began when the
  // table had been read readsBefore times. A table read while it ran may
  // or may not show it, so such a table is forgotten instead.
  void Mounted(const std::string& device, const std::string& mountPoint,
               const std::string& fileSystem, const std::string& options, uint64_t readsBefore);
  void Unmounted(const std::string& mountPoint, uint64_t readsBefore);
  // A mount or unmount of the run failed: what it left is read again.
  void Forget();

 private:
  bool m_bInstalled;
  std::mutex m_Mutex;
  std::shared_ptr<const MountTable> m_pTable;
  uint64_t m_iReads = 0;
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

// A mount or unmount about to run, as the run's table (if any) learns of
// it: entered when Mounted or Unmounted says it succeeded, else (failed,
// thrown) forgotten at the end of the scope.
class RunMountChange {
 public:
  RunMountChange()
      : m_pRun(RunMounts::Current()), m_iReadsBefore(m_pRun != nullptr ? m_pRun->Reads() : 0) {}
  ~RunMountChange() {
    if (m_pRun != nullptr && !m_bEntered) m_pRun->Forget();
  }
  RunMountChange(const RunMountChange&) = delete;
  RunMountChange& operator=(const RunMountChange&) = delete;
  void Mounted(const std::string& device, const std::string& mountPoint,
               const std::string& fileSystem, const std::string& options) {
    if (m_pRun != nullptr) m_pRun->Mounted(device, mountPoint, fileSystem, options, m_iReadsBefore);
    m_bEntered = true;
  }
  void Unmounted(const std::string& mountPoint) {
    if (m_pRun != nullptr) m_pRun->Unmounted(mountPoint, m_iReadsBefore);
    m_bEntered = true;
  }

 private:
  RunMounts* m_pRun;
  uint64_t m_iReadsBefore;
  bool m_bEntered = false;
};

// The live mount table a question of the manager is answered from: the
// run's when there is one, else a fresh read.
std::shared_ptr<const MountTable> RunTimeMounts();

}  // namespace pbba::detail

#endif  // PBBA_LINUX_OPERATIONMEMO_H_
