// Provisioning of a block device for one of its two roles: mount it at its
// proper path (unmounting it from elsewhere and formatting it first when
// asked), make the mount permanent, register DataPath mount paths in the
// appliance's disk library and write the stamp.
#include <list>
#include <memory>
#include <string>

#include <pbba/foundation/PBBAError.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/manager/StorageManager.h>
#include <pbba/media/MMInterface.h>
#include <pbba/platform/EvDebug.h>
#include <pbba/platform/ZnException.h>

#include "manager/StorageManagerFlow.h"

namespace {

// The step methods log and throw under these names, so a failure inside FormatLocked or MountAt is
// reported as coming from CreateMountPathAndMountBlkDev, and one inside RegisterMountPath as
// coming from CreateDiskLibraryAndAddMountPath.
const char kCreateAndMount[] = "StorageManager::CreateMountPathAndMountBlkDev";
const char kAddToLibrary[] = "CreateDiskLibraryAndAddMountPath";

// Words for the line that the format and stamp steps log about their lock. The return after the
// switch serves kCannotOpen and also a value outside the three cases, so a caller gets a usable
// string whatever state() gives.
const char* LockStateText(const pbba::BlockDeviceLock& lock) {
  switch (lock.state()) {
    case pbba::BlockDeviceLock::kLocked:
      return "locked";
    case pbba::BlockDeviceLock::kBusy:
      return "held by another program";
    case pbba::BlockDeviceLock::kCannotOpen:
      break;
  }
  return "cannot be opened";
}

using Steps = pbba::detail::ProvisionSteps;
using Step = pbba::ProvisioningStep;
using Outcome = pbba::StepOutcome;

}  // namespace

// Looks the device up and unmounts it from the path the lookup gave. A device that is not mounted
// counts as success and gives 0, which is why UnmountElsewhere can call this without a check of
// its own. Otherwise the result is that of UnMountPath, which the caller has to check.
int StorageManager::CheckAndUnMountBlkDev(std::string blkDev) {
  OperationScope operation(*this);
  std::string mountedAt;
  std::string mountedFs;
  if (!IsBlkDevMounted(blkDev, mountedAt, mountedFs)) return 0;
  m_Log.DebugLvl("StorageManager::CheckAndUnMountBlkDev", 0, "BlkDev[%s] currently mounted at [%s]",
                 blkDev.c_str(), mountedAt.c_str());
  return UnMountPath(mountedAt);
}

// Runs the ProvisionSteps methods in a fixed order. Each of them throws when it fails, so a normal
// return means that the requested steps succeeded, and the value is then 0. The same fsArgs go to
// the mount and to the system configuration, so the permanent mount is described with the options
// used now. type is used for the stamp alone.
int StorageManager::CreateMountPathAndMountBlkDev(std::string blkDev, std::string mountPath,
                                                  std::string fileSystem,
                                                  std::list<std::string>& fsArgs, bool format,
                                                  bool updateSystemConfig, BlkDevType type,
                                                  bool dumpBlkDevInfo) {
  OperationScope operation(*this);
  // Nothing is done to a path that is not a block device: mounting would
  // loop-mount a file, formatting would overwrite it.
  const std::string notBlock = NotABlockDevice(blkDev);
  if (!notBlock.empty()) {
    // The refusal is reported under the step that was asked for: with format set it is kFormat
    // with PBBA_FORMAT_BLKDEV_FAILED, otherwise kMount with PBBA_MOUNT_BLKDEV_FAILED. Fail does
    // not return, so nothing below runs for a refused path.
    Steps::ObservedStep refused(*this, format ? Step::kFormat : Step::kMount, blkDev,
                                Steps::ObservedStep::Refused{});
    refused.event().reason = notBlock;
    refused.Fail(Outcome::kRefused, format ? PBBA_FORMAT_BLKDEV_FAILED : PBBA_MOUNT_BLKDEV_FAILED,
                 blkDev + " " + notBlock, kCreateAndMount, __FILE__, __LINE__,
                 "Block device [%s] refused: it %s", blkDev.c_str(), notBlock.c_str());
  }
  // Held from the format to the end of the stamp: udev must not probe the
  // device while its new file system and stamp are being written.
  std::unique_ptr<pbba::BlockDeviceLock> lock;
  // MountedProperly fills this when the device is mounted somewhere. Left empty, it tells
  // UnmountElsewhere that there is no mount to undo.
  std::string mountedAt;
  // A device already at mountPath with the right file system skips this whole block, the format
  // included. A call with format set therefore keeps the data of a device that is already mounted
  // properly.
  if (!Steps::MountedProperly(*this, blkDev, mountPath, fileSystem, &mountedAt)) {
    Steps::UnmountElsewhere(*this, blkDev, mountedAt);
    Steps::MakeMountPath(*this, blkDev, mountPath);
    // The format comes after the unmount, because a mounted file system must not be rewritten
    // underneath its users, and after the mount path is made, so that a directory that cannot be
    // created ends the call while the device's content is still untouched.
    if (format) Steps::FormatLocked(*this, blkDev, fileSystem, lock);
    Steps::MountAt(*this, blkDev, mountPath, fileSystem, fsArgs);
  }
  // This and the stamp also run for a device that was mounted properly from the start.
  // ProcessNewDataPathBlkDev depends on that: its second call does nothing but write the stamp.
  if (updateSystemConfig) Steps::MakeMountPermanent(*this, blkDev, mountPath, fileSystem, fsArgs);
  // lock is set here if the format step ran, and the stamp is then written under that same lock.
  // Without a format it is empty and WriteStamp takes one itself. Either way it lasts until this
  // method returns or throws.
  if (dumpBlkDevInfo) Steps::WriteStamp(*this, blkDev, type, lock);
  return 0;
}

namespace pbba::detail {

// Both the path and the file-system type have to match. A device found at its staging path gives
// false with *mountedAt set to that path, and so does one at mountPath with another type; both are
// then unmounted and mounted anew. For a device that is not mounted, *mountedAt is not written, so
// the caller must pass in an empty string.
bool ProvisionSteps::MountedProperly(StorageManager& m, const std::string& blkDev,
                                     const std::string& mountPath, const std::string& fileSystem,
                                     std::string* mountedAt) {
  std::string at;
  std::string mountedFs;
  if (!m.IsBlkDevMounted(blkDev, at, mountedFs)) return false;
  m.m_Log.DebugLvl(kCreateAndMount, 0,
                   "Block device [%s] already mounted @ [%s] through file system [%s]",
                   blkDev.c_str(), at.c_str(), mountedFs.c_str());
  *mountedAt = at;
  if (at == mountPath && mountedFs == fileSystem) {
    m.m_Log.DebugLvl(kCreateAndMount, 0, "Block device [%s] already mounted properly",
                     blkDev.c_str());
    return true;
  }
  return false;
}

void ProvisionSteps::UnmountElsewhere(StorageManager& m, const std::string& blkDev,
                                      const std::string& mountedAt) {
  // Only a device that is mounted somewhere is an unmount step for the
  // observer; one that is not mounted has its step run unheard.
  ObserverScope unheard(m, mountedAt.empty() ? nullptr : m.m_pObserver);
  // The step picks up the manager's observer when it is made, so the scope above has to come
  // first. For a device mounted at a staging path the observer hears the unmount start and end;
  // for one that is not mounted it hears nothing, though the same code runs.
  ObservedStep step(m, Step::kUnmount, blkDev, mountedAt);
  if (m.CheckAndUnMountBlkDev(blkDev) != 0) {
    step.Fail(Outcome::kFailed, PBBA_UNMOUNT_BLKDEV_FAILED, blkDev, kCreateAndMount, __FILE__,
              __LINE__, "Failed to unmount block device [%s]", blkDev.c_str());
  }
  m.m_Log.DebugLvl(kCreateAndMount, 0, "Successfully unmounted block device [%s]", blkDev.c_str());
  step.Finished();
}

void ProvisionSteps::MakeMountPath(StorageManager& m, const std::string& blkDev,
                                   const std::string& mountPath) {
  // A directory that cannot be made ends the provisioning here, before the format and the mount.
  // The error record gets mountPath as the reason, where the neighbouring steps give the device.
  ObservedStep step(m, Step::kCreateMountPath, blkDev, mountPath);
  if (m.CreateMountPath(mountPath) != 0) {
    step.Fail(Outcome::kFailed, PBBA_CREATE_MOUNT_PATH_FAILED, mountPath, kCreateAndMount, __FILE__,
              __LINE__, "Failed to create Mountpath [%s]", mountPath.c_str());
  }
  m.m_Log.DebugLvl(kCreateAndMount, 0, "Successfully created Mountpath [%s]", mountPath.c_str());
  step.Finished();
}

void ProvisionSteps::FormatLocked(StorageManager& m, const std::string& blkDev,
                                  const std::string& fileSystem,
                                  std::unique_ptr<BlockDeviceLock>& lock) {
  ObservedStep step(m, Step::kFormat, blkDev, "", fileSystem);
  // The lock is stored in the caller's pointer, not in a local one, so that it outlives this step
  // and still covers the mount and the stamp that follow.
  lock = m.LockBlkDev(blkDev);
  m.m_Log.DebugLvl(kCreateAndMount, 0, "Block device [%s] lock on [%s] %s", blkDev.c_str(),
                   lock->node().c_str(), LockStateText(*lock));
  // Just kBusy stops the format. A lock node that cannot be opened is logged in the line above and
  // the format goes on, so a lock in that state does not make a device impossible to provision.
  if (lock->state() == BlockDeviceLock::kBusy) {
    // Another program is rewriting the disk (partitioning, formatting): a
    // second writer would corrupt whatever it makes.
    step.Fail(Outcome::kLocked, PBBA_FORMAT_BLKDEV_FAILED, blkDev + " is locked by another program",
              kCreateAndMount, __FILE__, __LINE__,
              "Block device [%s] file System [%s] format failed", blkDev.c_str(),
              fileSystem.c_str());
  }
  if (m.FormatBlkDev(blkDev, fileSystem) != 0) {
    step.Fail(Outcome::kFailed, PBBA_FORMAT_BLKDEV_FAILED, blkDev, kCreateAndMount, __FILE__,
              __LINE__, "Block device [%s] file System [%s] format failed", blkDev.c_str(),
              fileSystem.c_str());
  }
  m.m_Log.DebugLvl(kCreateAndMount, 0, "Block device [%s] file System [%s] format successful",
                   blkDev.c_str(), fileSystem.c_str());
  step.Finished();
}

void ProvisionSteps::MountAt(StorageManager& m, const std::string& blkDev,
                             const std::string& mountPath, const std::string& fileSystem,
                             std::list<std::string>& fsArgs) {
  // The device, path and type go into the event at its start, so the ending carries them too.
  // Stage runs this step with the observer switched off and catches the exception thrown here: a
  // failed mount ends a provisioning, but to staging it is an answer about the device.
  ObservedStep step(m, Step::kMount, blkDev, mountPath, fileSystem);
  if (m.MountBlkDev(blkDev, mountPath, fileSystem, fsArgs) != 0) {
    step.Fail(Outcome::kFailed, PBBA_MOUNT_BLKDEV_FAILED, blkDev, kCreateAndMount, __FILE__,
              __LINE__, "Block device [%s] file System [%s] mount Path [%s] mount failed",
              blkDev.c_str(), fileSystem.c_str(), mountPath.c_str());
  }
  m.m_Log.DebugLvl(kCreateAndMount, 0,
                   "Block device [%s] file System [%s] mount path [%s] mount successful",
                   blkDev.c_str(), fileSystem.c_str(), mountPath.c_str());
  step.Finished();
}

void ProvisionSteps::MakeMountPermanent(StorageManager& m, const std::string& blkDev,
                                        const std::string& mountPath, const std::string& fileSystem,
                                        std::list<std::string>& fsArgs) {
  // Comes after the mount, so a device that cannot be mounted with these options is not entered
  // into the system configuration. If the update fails, the exception leaves the device mounted at
  // mountPath; nothing here takes the mount back.
  ObservedStep step(m, Step::kUpdateSystemConfig, blkDev, mountPath, fileSystem);
  if (m.UpdateSystemConfigFiles(blkDev, mountPath, fileSystem, fsArgs) != 0) {
    step.Fail(
        Outcome::kFailed, PBBA_UPDATE_SYSTEM_FILES_FAILED, blkDev, kCreateAndMount, __FILE__,
        __LINE__,
        "Block device [%s] File System [%s] Mount Path [%s] System Config files updation failed",
        blkDev.c_str(), fileSystem.c_str(), mountPath.c_str());
  }
  m.m_Log.DebugLvl(kCreateAndMount, 0,
                   "Block Device [%s] File System [%s] Mount Path [%s] System Config files "
                   "updation successful",
                   blkDev.c_str(), fileSystem.c_str(), mountPath.c_str());
  step.Finished();
}

void ProvisionSteps::WriteStamp(StorageManager& m, const std::string& blkDev, BlkDevType type,
                                std::unique_ptr<BlockDeviceLock>& lock) {
  ObservedStep step(m, Step::kWriteStamp, blkDev);
  BlkDevInfo info;
  try {
    // Gathers the stamp's values from the live system and the media interface before the device is
    // written to. A value that cannot be obtained therefore leaves any earlier stamp as it was.
    m.ExtractBlkDevInfo(blkDev, type, info);
  } catch (...) {
    // Ends the step with kValuesUnreadable before the exception goes on. Without this the step's
    // destructor would report a plain kFailed, and the observer could not tell missing values from
    // a failed write.
    step.Decided(Outcome::kValuesUnreadable);
    throw;
  }
  // The step starts without a path, since the stamped mount path is known only after the
  // extraction has worked it out from the device name and role.
  step.event().path = info.getMountPath();
  // A lock kept from the format is used as it is. One is taken here when the device was not
  // formatted in this call, as for the stamp that follows a DataPath registration.
  if (!lock) {
    lock = m.LockBlkDev(blkDev);
    m.m_Log.DebugLvl(kCreateAndMount, 2, "Block device [%s] lock on [%s] %s", blkDev.c_str(),
                     lock->node().c_str(), LockStateText(*lock));
  }
  if (m.DumpBlkDevInfo(info) != 0) {
    step.Fail(Outcome::kFailed, PBBA_DUMP_BLKDEV_INFO_FAILED, blkDev, kCreateAndMount, __FILE__,
              __LINE__, "Failed to dump configuration information about block device [%s]",
              blkDev.c_str());
  }
  m.m_Log.DebugLvl(kCreateAndMount, 0, "Succesfully dumped configuration about block device [%s]",
                   blkDev.c_str());
  step.Finished();
}

}  // namespace pbba::detail

int StorageManager::CreateMountPathAndMountDDBBlkDev(std::string blkDev, std::string mountPath,
                                                     bool format, bool updateSystemConfig,
                                                     bool dumpBlkDevInfo) {
  OperationScope operation(*this);
  const std::string fileSystem = GetFileSystem();
  m_Log.DebugLvl("StorageManager::CreateMountPathAndMountDDBBlkDev", 0,
                 "BlkDev [%s] File System [%s] Format [%d] UpdateSystemConfig [%d]", blkDev.c_str(),
                 fileSystem.c_str(), format ? 1 : 0, updateSystemConfig ? 1 : 0);
  // The role decides the mount options and the role written in the stamp; the file system is the
  // configured one for both roles. The options list is local because the call below takes it by
  // reference.
  std::list<std::string> fsArgs;
  GetDDBFileSystemArgs(fsArgs);
  return CreateMountPathAndMountBlkDev(blkDev, mountPath, fileSystem, fsArgs, format,
                                       updateSystemConfig, BLKDEV_TYPE_DDB, dumpBlkDevInfo);
}

int StorageManager::CreateMountPathAndMountDataPathBlkDev(std::string blkDev, std::string mountPath,
                                                          bool format, bool updateSystemConfig,
                                                          bool dumpBlkDevInfo) {
  OperationScope operation(*this);
  const char* function = "StorageManager::CreateMountPathAndMountDataPathBlkDev";
  const std::string fileSystem = GetFileSystem();
  m_Log.DebugLvl(function, 0, "BlkDev             [%s]", blkDev.c_str());
  m_Log.DebugLvl(function, 0, "File System        [%s]", fileSystem.c_str());
  m_Log.DebugLvl(function, 0, "Format             [%d]", format ? 1 : 0);
  m_Log.DebugLvl(function, 0, "UpdateSystemConfig [%d]", updateSystemConfig ? 1 : 0);
  m_Log.DebugLvl(function, 0, "DumpBlkDevInfo     [%d]", dumpBlkDevInfo ? 1 : 0);
  std::list<std::string> fsArgs;
  GetDataPathFileSystemArgs(fsArgs);
  return CreateMountPathAndMountBlkDev(blkDev, mountPath, fileSystem, fsArgs, format,
                                       updateSystemConfig, BLKDEV_TYPE_DATAPATH, dumpBlkDevInfo);
}

int StorageManager::ProcessNewDDBBlkDev(std::string blkDev, bool format, bool dumpBlkDevInfo) {
  OperationScope operation(*this);
  // Set before the mount and kept in the manager: when the first DataPath device is registered
  // later, RegisterMountPath creates the disk library at this path. That is why the DDB device is
  // to be processed ahead of the DataPath devices.
  m_sDDBMountPath = GetDDBMountPathName(blkDev);
  m_Log.DebugLvl("StorageManager::ProcessNewDDBBlkDev", 0, "DDB Mountpath [%s]",
                 m_sDDBMountPath.c_str());
  CreateMountPathAndMountDDBBlkDev(blkDev, m_sDDBMountPath, format, true, dumpBlkDevInfo);
  return 0;
}

// Works in three stages: mount and make permanent, register, stamp. With all flags set, the first
// call formats, mounts and updates the system configuration without a stamp, the registration
// follows, and the last call finds the device mounted properly and just writes the stamp. A
// failure throws and so leaves out the later stages.
int StorageManager::ProcessNewDataPathBlkDev(std::string blkDev, bool format, bool addToLibrary,
                                             bool dumpBlkDevInfo) {
  OperationScope operation(*this);
  const std::string mountPath = GetDataPathMountPathName(blkDev);
  m_Log.DebugLvl("StorageManager::ProcessNewDataPathBlkDev", 0, "BlkDev [%s] mountpath [%s]",
                 blkDev.c_str(), mountPath.c_str());
  CreateMountPathAndMountDataPathBlkDev(blkDev, mountPath, format, true, false);
  if (addToLibrary) CreateDiskLibraryAndAddMountPath(blkDev, mountPath);
  // The stamp goes on after the registration so that it carries the device
  // and device controller ids the library now holds for the mount path.
  if (dumpBlkDevInfo) CreateMountPathAndMountDataPathBlkDev(blkDev, mountPath, false, false, true);
  return 0;
}

// Turns a plan into action. The cases are tested in order: a refused plan, a renamed device, a
// media configuration that is not ready, and then the role. The observer is the manager's for this
// call alone. Failures arrive as exceptions; -22 is returned for a role that is neither DDB nor
// DataPath.
int StorageManager::ExecutePlan(const pbba::ProvisioningPlan& plan,
                                pbba::ProvisioningObserver* observer) {
  OperationScope operation(*this);
  Steps::ObserverScope scope(*this, observer);
  if (!plan.refusal.empty()) {
    // The refusal was logged when the plan decided it.
    Steps::ObservedStep refused(*this, Step::kFormat, plan.device, Steps::ObservedStep::Refused{});
    refused.event().reason = plan.refusal;
    // The reason is built as CalculateBlkDevConfigParams builds it, for example "/dev/sdb holds an
    // xfs file system that did not mount", so both ways of running into a refusal leave the same
    // code and text in the error record.
    refused.FailLogged(Outcome::kRefused, PBBA_FORMAT_BLKDEV_FAILED,
                       plan.device + " " + plan.refusal,
                       "StorageManager::CalculateBlkDevConfigParams", __FILE__, __LINE__);
  }
  // Tested ahead of the media configuration because a renamed device is just mounted where its
  // stamp says: it is neither registered nor stamped, so it needs nothing from the media
  // interface.
  if (plan.renamed) return MountRenamed(plan);
  // A provisioning that ends in a stamp or a registration needs the media
  // configuration: without it the device would be left formatted and
  // mounted with neither. Nothing is touched then.
  if ((plan.dumpBlkDevInfo || plan.addToLibrary) && m_pMMInterface && !m_pMMInterface->isReady()) {
    // The first entry of the interface's own error record is given as the cause when there is one;
    // front() on an empty list would be undefined, hence the test.
    const auto& entries = m_pMMInterface->getErrorRecord().GetEntries();
    const std::string why = "the media configuration is not available" +
                            (entries.empty() ? std::string() : ": " + entries.front().m_sReason);
    m_Log.DebugLvl("StorageManager::ExecutePlan", 0, "Block device [%s] not touched: %s",
                   plan.device.c_str(), why.c_str());
    Steps::ObservedStep refused(*this, Step::kFormat, plan.device, Steps::ObservedStep::Refused{});
    refused.event().reason = why;
    refused.FailLogged(Outcome::kRefused, PBBA_CONNECT_MEDIA_SERVICE_FAILED,
                       plan.device + ": " + why, "StorageManager::ExecutePlan", __FILE__, __LINE__);
  }
  switch (plan.role) {
    case BLKDEV_TYPE_DDB:
      return ProcessNewDDBBlkDev(plan.device, plan.format, plan.dumpBlkDevInfo);
    case BLKDEV_TYPE_DATAPATH:
      // Puts back the DDB mount path that was current when the plan was made, as RegisterMountPath
      // reads it from the manager if the disk library has yet to be created.
      m_sDDBMountPath = plan.ddbMountPath;
      return ProcessNewDataPathBlkDev(plan.device, plan.format, plan.addToLibrary,
                                      plan.dumpBlkDevInfo);
    default:
      return -22;
  }
}

// Mounts a device whose stamp is valid under another device name. Its mount path is the one
// registered for it, so the path comes from the stamp and not from the present name; otherwise a
// disk that came up under a new name would move away from its registration.
int StorageManager::MountRenamed(const pbba::ProvisioningPlan& plan) {
  const char* function = "StorageManager::MountRenamed";
  const std::string& path = plan.stampedMountPath;
  std::list<std::string> fsArgs;
  std::string proper;
  if (plan.role == BLKDEV_TYPE_DDB) {
    GetDDBFileSystemArgs(fsArgs);
    // The stamped path itself is given to the role's naming method. One that already has the
    // role's form has to come back unchanged; any different result means that the path is not
    // accepted below.
    proper = GetDDBMountPathName(path);
  } else if (plan.role == BLKDEV_TYPE_DATAPATH) {
    GetDataPathFileSystemArgs(fsArgs);
    proper = GetDataPathMountPathName(path);
  } else {
    return -22;
  }
  // The stamp comes from the disk: its mount path is used only when it is
  // one the layout gives a device of its role.
  if (path.empty() || proper != path) {
    const std::string why = "its stamp names the mount path " + path + ", not one of its role";
    Steps::ObservedStep refused(*this, Step::kMount, plan.device, Steps::ObservedStep::Refused{});
    refused.event().path = path;
    refused.event().reason = why;
    refused.Fail(Outcome::kRefused, PBBA_MOUNT_BLKDEV_FAILED, plan.device + ": " + why, function,
                 __FILE__, __LINE__, "BlkDev [%s] stamped mount path [%s] is not one of its role",
                 plan.device.c_str(), path.c_str());
  }
  m_Log.DebugLvl(function, 0, "BlkDev [%s] stamped as [%s] stays at [%s]", plan.device.c_str(),
                 plan.stampName.c_str(), path.c_str());
  // No format and no new stamp, as the device carries data and its stamp stays valid as it is. The
  // system configuration is updated, because the path now belongs to a different device name.
  CreateMountPathAndMountBlkDev(plan.device, path, GetFileSystem(), fsArgs, false, true, plan.role,
                                false);
  if (plan.role == BLKDEV_TYPE_DDB) m_sDDBMountPath = path;
  return 0;
}

// For a plan that will not be carried out: executing one moves the device off its staging path by
// itself. Just a mount that the planning made is undone. A device that was already mounted when it
// was staged has stagingMounted unset and stays where it is, with 0 returned.
int StorageManager::UndoStaging(const pbba::ProvisioningPlan& plan) {
  OperationScope operation(*this);
  if (!plan.stagingMounted || plan.stagingMountPath.empty()) return 0;
  m_Log.DebugLvl("StorageManager::UndoStaging", 0, "BlkDev [%s] unmounted from staging path [%s]",
                 plan.device.c_str(), plan.stagingMountPath.c_str());
  return UnMountPath(plan.stagingMountPath);
}

int StorageManager::CreateDiskLibraryAndAddMountPath(std::string blkDev, std::string mountPath) {
  MMInterface& mm = pbba::detail::RequireMMInterface(m_pMMInterface.get(), m_Log, m_Error,
                                                     kAddToLibrary, __FILE__, __LINE__);
  // A registration whose server went away (a restart) was rolled back
  // whole; it is run again, and its first statement waits for the server
  // within the media configuration's reconnect window. A device mounted
  // and in fstab is not left without its registration for a server that
  // was away for a moment.
  const PBBAError before = m_Error;
  // Both records are saved, the manager's and the media interface's, because a failed attempt may
  // add entries to either. Restoring them before a new attempt keeps a registration that succeeds
  // in the end from looking like a failure.
  const PBBAError mmBefore = mm.getErrorRecord();
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    try {
      return RegisterMountPath(mm, blkDev, mountPath);
    } catch (const ZnException&) {
      // Another attempt is made just for a lost server; a different failure would come back the
      // same way. If the server goes away each time, attempts 1 and 2 log and go round again, and
      // the third passes its exception on unchanged with the records of that last attempt.
      if (attempt == kAttempts || !mm.MediaServerLost()) throw;
      m_Log.DebugLvl(kAddToLibrary, 0,
                     "Mount path [%s]: the media configuration's server went away; registering "
                     "again (attempt %d of %d)",
                     mountPath.c_str(), attempt + 1, kAttempts);
      m_Error = before;
      mm.setErrorRecord(mmBefore);
    }
  }
}

int StorageManager::RegisterMountPath(MMInterface& mm, const std::string& blkDev,
                                      const std::string& mountPath) {
  // One write from the look for the library to the mount path added, so
  // that managers registering at once create one library between them.
  pbba::MediaRegistration registration(mm);
  // The library is created along with the first mount path that needs it. Later DataPath devices
  // find it there and go straight to adding their path, so they do not need the DDB mount path to
  // be set.
  if (!mm.PBBADiskLibraryExists()) {
    Steps::ObservedStep step(*this, Step::kCreateDiskLibrary, blkDev, m_sDDBMountPath);
    if (m_sDDBMountPath.empty()) {
      step.Fail(Outcome::kNoDDBMountPath, PBBA_DDB_MOUNT_PATH_INVALID, blkDev, kAddToLibrary,
                __FILE__, __LINE__, "BlkDev [%s] DDB Mountpath is not set", blkDev.c_str());
    }
    if (mm.CreatePBBADiskLibrary(m_sDDBMountPath) != 0) {
      step.Fail(Outcome::kFailed, PBBA_CREATE_DISK_LIBRARY_FAILED, blkDev, kAddToLibrary, __FILE__,
                __LINE__, "BlkDev [%s] DDB Mountpath [%s] Disk library creation failed",
                blkDev.c_str(), m_sDDBMountPath.c_str());
    }
    step.Finished();
    // Has to follow the creation, since the library's id exists only from then on. The DDB device
    // was stamped before that, with id 0, and would otherwise fail the library id check when it is
    // next recognised.
    Steps::CompleteDDBStamp(*this, mm, m_sDDBMountPath);
  }
  m_Log.DebugLvl(kAddToLibrary, 0, "DDB Mountpath [%s] Disk library creation successful",
                 m_sDDBMountPath.c_str());
  Steps::ObservedStep step(*this, Step::kAddMountPath, blkDev, mountPath);
  if (mm.AddMountPathToPBBADiskLibrary(mountPath) != 0) {
    step.Fail(Outcome::kFailed, PBBA_ADD_MOUNT_PATH_TO_LIBRARY_FAILED, mountPath, kAddToLibrary,
              __FILE__, __LINE__, "Failed to add Mountpath [%s] to Disk library",
              mountPath.c_str());
  }
  m_Log.DebugLvl(kAddToLibrary, 0, "Succesfully added Mountpath [%s] to Disk library",
                 mountPath.c_str());
  step.Finished();
  return 0;
}

// Fills info with what a stamp written now should say, which is also what Validate compares with
// later. The mount path is derived from the device name and role, not from where the device is
// mounted. A null media interface throws before info is touched.
int StorageManager::ExtractBlkDevInfo(std::string blkDev, BlkDevType type, BlkDevInfo& info) {
  const char* function = "StorageManager::ExtractBlkDevInfo";
  MMInterface& mm = pbba::detail::RequireMMInterface(m_pMMInterface.get(), m_Log, m_Error, function,
                                                     __FILE__, __LINE__);
  info.setBlkDevName(blkDev);
  std::string mountPath;
  if (type == BLKDEV_TYPE_DATAPATH) {
    mountPath = GetDataPathMountPathName(blkDev);
    info.setMountPath(mountPath);
    info.setBlkDevType(BLKDEV_TYPE_DATAPATH);
  } else if (type == BLKDEV_TYPE_DDB) {
    mountPath = GetDDBMountPathName(blkDev);
    info.setMountPath(mountPath);
    info.setBlkDevType(BLKDEV_TYPE_DDB);
  }
  info.setBiosSerialNum(m_pLive->getBiosSerialNumber());
  const std::string libraryName = mm.getDiskLibraryName();
  info.setDiskLibrary(libraryName);
  // The interface knows the library's id only once it has looked the library
  // up or created it; a stamp written before that (a DDB device ahead of any
  // DataPath device, or stamped again after failing an early check) would
  // record 0 and fail the library id check on every later recognition.
  if (mm.getMagLib() == nullptr) {
    uint64_t id = 0;
    // Called for what the lookup leaves in the interface, which getLibraryId and getLibraryType
    // read below; the id returned here is dropped.
    mm.PBBADiskLibraryExists(libraryName, id);
  }
  info.setLibraryId(mm.getLibraryId());
  info.setLibraryType(mm.getLibraryType());
  uint64_t deviceId = 0;
  uint64_t deviceControllerId = 0;
  // Just DataPath mount paths are devices of the library, so a DDB stamp records 0 for both ids
  // and Validate does not check its device id. For a DataPath device the path must be registered
  // before this runs, or there are no ids to find.
  if (type == BLKDEV_TYPE_DATAPATH) {
    mm.getDeviceId(mountPath, deviceId);
    mm.getDeviceControllerId(mountPath, deviceControllerId);
  }
  info.setDeviceId(deviceId);
  info.setDeviceControllerId(deviceControllerId);
  info.setZellandId(getZellandId());
  info.setVantorName(mm.getVantorName());
  info.setFRHostId(mm.getFerrandHostId());
  info.LogInfo(function);
  return 0;
}
