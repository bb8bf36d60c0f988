// StorageManager: the platform-neutral half of block device provisioning.
//
// The appliance set-up tool constructs the Linux manager
// (LumoraLinuxStorageManager), calls Initialize, reads the new disks and
// volumes, and hands chosen block devices to ProcessDDBBlkDev and
// ProcessDataPathBlkDev. The manager owns the live and the last known storage
// configuration, the media management interface (created by Initialize), its
// error record and its log. It reaches the operating system only through the
// pure virtual platform operations at the end of the class, which a platform
// subclass implements; those implementations write to m_Log and m_Error
// directly. Several devices are provisioned at once by several managers,
// one per device and thread, sharing one discovery (the sharing
// constructor).
//
// Every failure the manager raises is logged, pushed onto m_Error and thrown
// as ZnException carrying the XML text of the whole record. The record is
// never cleared, so GetLastError and every later exception carry all entries
// pushed so far. One caller thread at a time per manager.
#ifndef PBBA_MANAGER_STORAGEMANAGER_H_
#define PBBA_MANAGER_STORAGEMANAGER_H_

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <pbba/discovery/StorageExplorer.h>
#include <pbba/export.h>
#include <pbba/foundation/PBBAError.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/manager/ProvisioningPlan.h>
#include <pbba/platform/EvDebug.h>
#include <pbba/platform/ZNBlockDevParam.h>

class MMInterface;

namespace pbba {

// An exclusive lock on the node of a block device, as LockBlkDev returns it.
// The lock (when held) is released when the object is destroyed.
class PBBA_EXPORT BlockDeviceLock {
 public:
  enum State {
    kLocked,      // the exclusive lock is held
    kCannotOpen,  // the node could not be opened (errorNumber() says why)
    kBusy,        // another program held the lock for the whole wait
  };
  BlockDeviceLock() = default;
  virtual ~BlockDeviceLock() = default;
  BlockDeviceLock(const BlockDeviceLock&) = delete;
  BlockDeviceLock& operator=(const BlockDeviceLock&) = delete;
  virtual State state() const = 0;
  // The node that was (or would have been) locked.
  virtual const std::string& node() const = 0;
  // errno of the failure; 0 when locked.
  virtual int errorNumber() const = 0;
};

}  // namespace pbba

namespace pbba {

// What a platform keeps during one operation of its manager (the stamp
// directory being written, its settings). The platform makes it on first
// use inside an operation; the manager drops it when its outermost
// operation returns or throws, so nothing outlives the call it was found
// for.
class PBBA_EXPORT OperationMemo {
 public:
  OperationMemo() = default;
  virtual ~OperationMemo();
  OperationMemo(const OperationMemo&) = delete;
  OperationMemo& operator=(const OperationMemo&) = delete;
};

}  // namespace pbba

namespace pbba::detail {
struct ProvisionSteps;
}  // namespace pbba::detail

// Kind of manager. Only 1 is interpreted: it opens a LumoraLinuxMMInterface in
// Initialize. Any other value is accepted and yields a manager without one.
enum StorageManagerType : uint32_t {
  STORAGE_TYPE_LUMORA_LINUX = 1,
};

// Names of the delta list files read by GetNewDisks and GetNewVolumes.
PBBA_EXPORT extern const std::string sNewDisks;    // "new_disks"
PBBA_EXPORT extern const std::string sNewVolumes;  // "new_volumes"

class PBBA_EXPORT StorageManager {
 public:
  // Both explorers discover the live system here; the error record is bound
  // to errorInfoDir (created when missing) with mode 0755.
  StorageManager(const std::string& currentCfgDir, const std::string& lastKnownCfgDir,
                 const std::string& deltaCfgDir, const std::string& errorInfoDir,
                 StorageManagerType type);
  // One more manager of a run whose discovery `discovered` made (it must
  // have been initialised and must outlive this one): the same directories
  // and type, an error record of its own bound to errorInfoDir, a media
  // interface and a log of its own. It discovers nothing: its questions to
  // the live configuration (IsSSDDisk, IsPartOfVolume, the BIOS serial number
  // of a stamp) go to `discovered`'s, and its Initialize writes no snapshot
  // and no delta (they are `discovered`'s) but opens the media interface.
  // Managers that share one discovery may run on separate threads, one
  // device each.
  StorageManager(StorageManager& discovered, const std::string& errorInfoDir);
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  // ---- caller-facing operations

  // Writes the live configuration into the current directory (failure: code 7
  // with that directory as reason, throws, nothing compared), loads the last
  // known configuration (failure: code 8 with that directory as reason, no
  // throw), writes the delta lists (failure: code 7 with the delta directory
  // as reason, throws, no interface), and for type 1 opens the media management
  // interface with the three strings unchanged. An exception of the
  // interface's constructor passes through unchanged and leaves the previous
  // interface in place. A second call on a type-1 manager replaces (and
  // releases) the previous interface. Returns 0.
  uint32_t Initialize(std::string instance, std::string nodeName, std::string errorPath);
  // Replace `list` with the delta list "new_disks" / "new_volumes" / any list
  // file of the delta directory; a missing file gives an empty list. Return 0.
  int GetNewDisks(std::list<std::string>& list);
  int GetNewVolumes(std::list<std::string>& list);
  int GetNewDrives(std::list<std::string>& list, std::string fileName);
  // XML text of every error pushed so far.
  std::string GetLastError();
  // The record itself, to read its entries (PBBAError::GetEntries).
  const PBBAError& getErrorRecord() const { return m_Error; }
  // The media management interface Initialize made (manager type 1), or
  // nullptr before Initialize or for another type. Owned by the manager.
  MMInterface* getMediaInterface() const { return m_pMMInterface.get(); }
  // Releases that interface, and with it its media connection: for a
  // manager that only lends its discovery to others, so that theirs can
  // take the connection over. getMediaInterface() is nullptr afterwards.
  void ReleaseMediaInterface();
  // The live configuration (this manager's discovery, or the one it
  // shares) and the last known one Initialize read back; for reading only.
  // A manager that shares a discovery reads no last known configuration.
  const StorageExplorer& getLiveExplorer() const { return *m_pLive; }
  const StorageExplorer& getLastKnownExplorer() const { return m_LastKnownExplorer; }
  // Questions to the live configuration, by device path (/dev/sdb).
  bool IsSSDDisk(std::string& disk);
  bool IsPartOfVolume(std::string& disk);
  // Always 2.
  uint64_t getZellandId();

  // ---- provisioning of new block devices
  //
  // Every operation below that needs the media management interface, on a
  // manager that has none (a type other than 1, or Initialize not run), logs,
  // pushes PBBA_INVALID_POINTER with the reason "m_pMMInterface" and throws;
  // ProcessDDBBlkDev and ProcessDataPathBlkDev do so before touching the
  // device. While a device is formatted and while its stamp is written, an
  // exclusive flock is held on its whole-disk node (the udev convention for
  // programs that rewrite a device), so udev does not probe a half-written
  // file system; if another program holds that lock for the whole wait, the
  // device is not formatted (PBBA_FORMAT_BLKDEV_FAILED, "<dev> is locked by
  // another program").

  // Unmounts blkDev from wherever the live mount table shows it; 0 when it
  // was not mounted, otherwise the result of UnMountPath.
  int CheckAndUnMountBlkDev(std::string blkDev);
  // Mounts blkDev at mountPath (unmounting it elsewhere, creating the path and
  // formatting first when `format`), unless it is already mounted there with
  // fileSystem; then updates the system mount configuration and writes the
  // stamp as asked. Nothing done is undone on failure. Returns 0 or throws.
  int CreateMountPathAndMountBlkDev(std::string blkDev, std::string mountPath,
                                    std::string fileSystem, std::list<std::string>& fsArgs,
                                    bool format, bool updateSystemConfig, BlkDevType type,
                                    bool dumpBlkDevInfo);
  int CreateMountPathAndMountDDBBlkDev(std::string blkDev, std::string mountPath, bool format,
                                       bool updateSystemConfig, bool dumpBlkDevInfo);
  int CreateMountPathAndMountDataPathBlkDev(std::string blkDev, std::string mountPath, bool format,
                                            bool updateSystemConfig, bool dumpBlkDevInfo);
  int ProcessNewDDBBlkDev(std::string blkDev, bool format, bool dumpBlkDevInfo);
  int ProcessNewDataPathBlkDev(std::string blkDev, bool format, bool addToLibrary,
                               bool dumpBlkDevInfo);
  int CreateDiskLibraryAndAddMountPath(std::string blkDev, std::string mountPath);
  // Fills info from the live appliance for the stamp. When the interface has
  // not found or created the disk library yet, it looks the library up first,
  // so the record carries its real id and type (0 only while it is missing).
  int ExtractBlkDevInfo(std::string blkDev, BlkDevType type, BlkDevInfo& info);

  // ---- the provisioning plan (include/pbba/manager/ProvisioningPlan.h)

  // Stages blkDev for role, reads and checks its stamp, probes it when it
  // does not stage, and returns the three flags of recognition with their
  // reasons; logs exactly what CalculateBlkDevConfigParams logs. A device
  // that must be formatted but holds what must not be erased is not thrown
  // about here: plan.refusal says why and ExecutePlan refuses it. The
  // staging mount is left in place. Exceptions of the platform operations
  // and of the media interface pass through.
  pbba::ProvisioningPlan PlanProvisioning(const std::string& blkDev, BlkDevType role,
                                          pbba::ProvisioningObserver* observer = nullptr);
  // The plan of blkDev, staged already at stagingMountPath, whose stamp was
  // read from there into `stamp` (ReadBlkDevInfo returned 0): the role is
  // the stamp's, the stamp is checked and the flags are set as
  // PlanProvisioning sets them, without staging the device or reading its
  // stamp again (the observer sees the validate-stamp step only). A stamp
  // that fails only because its Name is not blkDev, and passes every check
  // under that Name, is a renamed plan (ProvisioningPlan::renamed).
  pbba::ProvisioningPlan PlanRecognition(const std::string& blkDev,
                                         const std::string& stagingMountPath, BlkDevInfo& stamp,
                                         pbba::ProvisioningObserver* observer = nullptr);
  // Carries out plan: for a DDB device ProcessNewDDBBlkDev, for a DataPath
  // device ProcessNewDataPathBlkDev with plan.ddbMountPath as the DDB mount
  // path its disk library is created with, both with the plan's flags. A
  // refused plan pushes PBBA_FORMAT_BLKDEV_FAILED ("<dev> <refusal>") and
  // throws before touching the device; a plan of another role returns -22.
  // A renamed plan mounts the device at its stamped mount path and updates
  // the system mount configuration only (a DDB device's path becomes the DDB
  // mount path of later DataPath plans of this manager).
  // Returns 0 or throws as those operations do.
  int ExecutePlan(const pbba::ProvisioningPlan& plan,
                  pbba::ProvisioningObserver* observer = nullptr);
  // Undoes the staging of a plan that is not to be carried out (a dry run):
  // unmounts the device from the staging mount path when staging mounted it
  // there (plan.stagingMounted); a device staging found mounted stays where
  // it is. 0, or throws as UnMountPath does.
  int UndoStaging(const pbba::ProvisioningPlan& plan);

  // ---- recognition and staging of stamped block devices

  int ProcessDDBBlkDev(std::string blkDev);
  int ProcessDataPathBlkDev(std::string blkDev);
  // Stages blkDev and sets the three flags from the staging and the stamp. A
  // device that cannot be staged is to be formatted, but first its content is
  // probed (libblkid: file systems, RAID/LVM signatures, partition tables): a
  // device that holds a file system of GetFileSystem() (ours, failing to mount
  // for a passing reason such as a dirty journal or a rejected mount option),
  // that cannot be read, or whose signatures contradict one another is not
  // formatted: PBBA_FORMAT_BLKDEV_FAILED with "<dev> holds an ext4 file system
  // that did not mount" (or "... mounted with another file-system type") /
  // "<dev> cannot be read (...)" / "<dev> holds signatures that contradict one
  // another", and a throw. A blank device, another file system or a partition
  // table is formatted as before.
  int CalculateBlkDevConfigParams(std::string blkDev, BlkDevType type, bool& format,
                                  bool& addToLibrary, bool& dumpBlkDevInfo);
  // 0: staged, stagingMountPath set; negative: not staged.
  int StageBlkDev(std::string blkDev, std::string& stagingMountPath, BlkDevType type);
  bool IsValidPBBABlkDev(std::string blkDev, BlkDevInfo& info);
  // Role 1 or 2 of the record selects the variant; any other role: -22.
  // Mounts the device named by the record at the proper path of its role
  // (from the name, not the record's mount path) and updates the system
  // mount configuration; never requests a format, so a device named by a
  // stamp record is never erased through these operations.
  int MountPBBABlkDev(BlkDevInfo& info, bool dumpBlkDevInfo);
  int MountPBBADDBBlkDev(BlkDevInfo& info, bool dumpBlkDevInfo);
  int MountPBBADataPathBlkDev(BlkDevInfo& info, bool dumpBlkDevInfo);

  // ---- platform operations, in table order
  //
  // Integer results are 0 on success. A failing operation either returns
  // non-zero (or false) or throws ZnException after pushing its own entry
  // onto m_Error; callers handle both.

  // Releases the media management interface, then the members.
  virtual ~StorageManager();
  // 0: the directory mountPath exists afterwards.
  virtual int CreateMountPath(std::string mountPath) = 0;
  // 0: the file system mounted at mountPath is unmounted.
  virtual int UnMountPath(std::string mountPath) = 0;
  // 0: blkDev is mounted at mountPath with fileSystem and the options fsArgs,
  // confirmed from the mount table.
  virtual int MountBlkDev(std::string blkDev, std::string mountPath, std::string fileSystem,
                          std::list<std::string>& fsArgs) = 0;
  // File-system type of appliance block devices.
  virtual std::string GetFileSystem() = 0;
  // The options joined into one mount-option text.
  virtual std::string CreateFsArgs(std::list<std::string>& fsArgs) = 0;
  virtual std::string GetDDBMountPathName(std::string blkDev) = 0;
  virtual void GetDDBFileSystemArgs(std::list<std::string>& fsArgs) = 0;
  virtual int GetRecoverFileSystemArgs(std::string blkDev, std::list<std::string>& fsArgs) = 0;
  virtual std::string GetDataPathMountPathName(std::string blkDev) = 0;
  virtual void GetDataPathFileSystemArgs(std::list<std::string>& fsArgs) = 0;
  // 0: a new file system of type fileSystem exists on blkDev.
  virtual int FormatBlkDev(std::string blkDev, std::string fileSystem) = 0;
  // 0: the system mount configuration mounts blkDev at mountPath at boot.
  virtual int UpdateSystemConfigFiles(std::string blkDev, std::string mountPath,
                                      std::string fileSystem, std::list<std::string>& fsArgs) = 0;
  // 0: info is written as the stamp under info's mount path.
  virtual int DumpBlkDevInfo(BlkDevInfo& info) = 0;
  virtual std::string GetStagingMountPathName(std::string blkDev) = 0;
  // true: blkDev backs a current mount; mountPath and fileSystem receive its
  // mount point and type. false: not mounted, out-parameters untouched.
  virtual bool IsBlkDevMounted(std::string blkDev, std::string& mountPath,
                               std::string& fileSystem) = 0;
  // 0: the stamp under mountPath has been read into info.
  virtual int ReadBlkDevInfo(std::string blkDev, std::string mountPath, BlkDevInfo& info) = 0;
  // true: a current mount backed by a partition of disk is a system mount path.
  virtual bool ContainsSystemMountPath(std::string& disk) = 0;
  // Takes the exclusive lock that keeps device probes (udev) off blkDev while
  // it is rewritten: on Linux a BSD flock on its whole-disk node, waited for
  // while another program holds it briefly. Never null; a lock that could not
  // be taken says so in its state and holds nothing.
  virtual std::unique_ptr<pbba::BlockDeviceLock> LockBlkDev(std::string blkDev) = 0;
  // What blkDev holds (file-system and other signatures, partition table),
  // read without changing it. Never throws; an unreadable device gives
  // readable false with error saying why.
  virtual pbba::BlockDevContent ProbeBlkDevContent(std::string blkDev) = 0;
  // Empty when blkDev names a block device (symbolic links followed); else
  // why not, as words that follow the path ("is not a block device (a
  // regular file)"). Nothing is opened.
  virtual std::string NotABlockDevice(std::string blkDev) = 0;

  // One stamp field each: 0 when written.
  virtual int SaveBlkDevMagicStr(std::string mountPath, std::string blkDev, std::string value) = 0;
  virtual int SaveBlkDevVersion(std::string mountPath, std::string blkDev, uint32_t value) = 0;
  virtual int SaveBlkDevName(std::string mountPath, std::string blkDev, std::string value) = 0;
  virtual int SaveBlkDevType(std::string mountPath, std::string blkDev, BlkDevType value) = 0;
  virtual int SaveBlkDevMountPath(std::string mountPath, std::string blkDev, std::string value) = 0;
  virtual int SaveBlkDevBiosSerialNumber(std::string mountPath, std::string blkDev,
                                         std::string value) = 0;
  virtual int SaveBlkDevDiskLibraryName(std::string mountPath, std::string blkDev,
                                        std::string value) = 0;
  virtual int SaveBlkDevDiskLibraryType(std::string mountPath, std::string blkDev,
                                        uint64_t value) = 0;
  virtual int SaveBlkDevDiskLibraryId(std::string mountPath, std::string blkDev,
                                      uint64_t value) = 0;
  virtual int SaveBlkDevDeviceId(std::string mountPath, std::string blkDev, uint64_t value) = 0;
  virtual int SaveBlkDevDeviceControllerId(std::string mountPath, std::string blkDev,
                                           uint64_t value) = 0;
  virtual int SaveBlkDevZellandId(std::string mountPath, std::string blkDev, uint64_t value) = 0;
  virtual int SaveBlkDevVantorName(std::string mountPath, std::string blkDev,
                                   std::string value) = 0;
  virtual int SaveBlkDevFerrandHostId(std::string mountPath, std::string blkDev,
                                      uint64_t value) = 0;

  // One stamp field each: 0 when read into value; otherwise value untouched.
  virtual int ReadBlkDevMagicStr(std::string mountPath, std::string blkDev, std::string& value) = 0;
  virtual int ReadBlkDevVersion(std::string mountPath, std::string blkDev, uint32_t& value) = 0;
  virtual int ReadBlkDevName(std::string mountPath, std::string blkDev, std::string& value) = 0;
  virtual int ReadBlkDevType(std::string mountPath, std::string blkDev, BlkDevType& value) = 0;
  virtual int ReadBlkDevMountPath(std::string mountPath, std::string blkDev,
                                  std::string& value) = 0;
  virtual int ReadBlkDevBiosSerialNumber(std::string mountPath, std::string blkDev,
                                         std::string& value) = 0;
  virtual int ReadBlkDevDiskLibraryName(std::string mountPath, std::string blkDev,
                                        std::string& value) = 0;
  virtual int ReadBlkDevDiskLibraryType(std::string mountPath, std::string blkDev,
                                        uint64_t& value) = 0;
  virtual int ReadBlkDevDiskLibraryId(std::string mountPath, std::string blkDev,
                                      uint64_t& value) = 0;
  virtual int ReadBlkDevDeviceId(std::string mountPath, std::string blkDev, uint64_t& value) = 0;
  virtual int ReadBlkDevDeviceControllerId(std::string mountPath, std::string blkDev,
                                           uint64_t& value) = 0;
  virtual int ReadBlkDevZellandId(std::string mountPath, std::string blkDev, uint64_t& value) = 0;
  virtual int ReadBlkDevVantorName(std::string mountPath, std::string blkDev,
                                   std::string& value) = 0;
  virtual int ReadBlkDevFerrandHostId(std::string mountPath, std::string blkDev,
                                      uint64_t& value) = 0;

 protected:
  std::string m_sCurrentCfgDir;
  std::string m_sLastKnownCfgDir;
  std::string m_sDeltaCfgDir;
  // Mount path of the DDB device last provisioned or mounted; empty until then.
  std::string m_sDDBMountPath;
  StorageExplorer m_CurrentExplorer;
  StorageExplorer m_LastKnownExplorer;
  // The live configuration questions go to: m_CurrentExplorer, or the one
  // of the manager this one shares a discovery with.
  StorageExplorer* m_pLive = &m_CurrentExplorer;
  StorageManagerType m_eType;
  // Null until Initialize creates it (type 1 only).
  std::unique_ptr<MMInterface> m_pMMInterface;
  uint64_t m_ulZellandId;
  PBBAError m_Error;
  EvDebug m_Log;
  EvDebugFileInstance m_LogFile;

  // One operation of the manager, from the outermost public call to its
  // return or throw; calls made inside it belong to it. Not for use across
  // threads: a manager serves one thread at a time.
  class OperationScope {
   public:
    explicit OperationScope(StorageManager& m) : m_(m) { ++m.m_iOperationDepth; }
    ~OperationScope() {
      if (--m_.m_iOperationDepth == 0) m_.m_pOperationMemo.reset();
    }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

   private:
    StorageManager& m_;
  };

  // The memo of the operation under way as a T, made on first use; null
  // outside an operation (a platform operation called on its own keeps
  // nothing).
  template <typename T>
  T* OperationMemoAs() {
    if (m_iOperationDepth == 0) return nullptr;
    T* memo = dynamic_cast<T*>(m_pOperationMemo.get());
    if (memo == nullptr) {
      m_pOperationMemo = std::make_unique<T>();
      memo = static_cast<T*>(m_pOperationMemo.get());
    }
    return memo;
  }

 private:
  friend struct pbba::detail::ProvisionSteps;
  // ExecutePlan of a renamed plan.
  int MountRenamed(const pbba::ProvisioningPlan& plan);
  // The construction's log lines.
  void SetUpLog(const std::string& errorInfoDir);
  // One attempt of CreateDiskLibraryAndAddMountPath, as one registration.
  int RegisterMountPath(MMInterface& mm, const std::string& blkDev, const std::string& mountPath);
  // Made by the sharing constructor.
  bool m_bSharesDiscovery = false;
  // Receives the events of the plan or execution under way; null otherwise.
  pbba::ProvisioningObserver* m_pObserver = nullptr;
  int m_iOperationDepth = 0;
  std::unique_ptr<pbba::OperationMemo> m_pOperationMemo;
};

#endif  // PBBA_MANAGER_STORAGEMANAGER_H_
