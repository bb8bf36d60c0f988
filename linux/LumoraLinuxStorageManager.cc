// Mount layout, file-system settings, and the mkfs/mount/umount operations.
#include "pbba/linux/LumoraLinuxStorageManager.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <pbba/linux/ApplianceState.h>
#include <pbba/platform/DeviceNodes.h>
#include <pbba/platform/RegistryKeys.h>
#include <pbba/platform/ZnException.h>
#include <pbba/platform/ZnMntParser.h>
#include <pbba/platform/ZnProcess.h>

#include "foundation/PushAndThrow.h"
#include "linux/OperationMemo.h"
#include "platform/ChildStart.h"
#include "platform/Posix.h"

const std::string sMountPathBaseDir = "/DiskStorage/";
const std::string sDDBMountPathBaseDir = "/DDBStorage/";
const std::string sStagingPostFix = "_Staging";
const std::string sDefaultFileSystem = "ext4";
const std::string sDefaultFileSystemArgs = "defaults";
const std::string sDefaultDDBFileSystemArgs = "defaults";
const std::string sDefaultRecoverFileSystem = "ext4";
const std::string sDefaultRecoverFileSystemArgs = "defaults";
const std::string sRunTimeMountPath = "/etc/mtab";
const std::string sFstabPath = "/etc/fstab";

namespace {

constexpr uint32_t kDirMode = 0755;
const char kRegistrySection[] = "Ferrand";

// The part of a device path after its last "/"; "" for a path ending in "/".
std::string DeviceName(const std::string& blkDev) {
  std::string::size_type slash = blkDev.rfind('/');
  return slash == std::string::npos ? blkDev : blkDev.substr(slash + 1);
}

// The setting, or its default (pbba::RegistryKeys) when the registry has
// none or an empty one. Inside an operation (memo not null) the registry is
// read once per key.
std::string RegistryValue(pbba::detail::LinuxOperationMemo* memo, const std::string& key) {
  if (memo != nullptr) {
    if (const std::string* known = memo->Setting(key)) return *known;
  }
  std::string value = pbba::RegistrySetting(kRegistrySection, key);
  if (memo != nullptr) memo->SetSetting(key, value);
  return value;
}

// A staging directory exists only while a device is staged there: once
// nothing is mounted at it (its mount failed, or it was unmounted) it is
// removed. rmdir leaves a directory that still holds anything, or that is a
// mount point again, alone.
void RemoveStagingDirectory(const std::string& mountPath) {
  if (pbba::IsStagingPath(mountPath)) rmdir(mountPath.c_str());
}

}  // namespace

LumoraLinuxStorageManager::LumoraLinuxStorageManager(const std::string& currentCfgDir,
                                                     const std::string& lastKnownCfgDir,
                                                     const std::string& deltaCfgDir,
                                                     const std::string& errorInfoDir,
                                                     StorageManagerType type)
    : StorageManager(currentCfgDir, lastKnownCfgDir, deltaCfgDir, errorInfoDir, type) {}

LumoraLinuxStorageManager::LumoraLinuxStorageManager(StorageManager& discovered,
                                                     const std::string& errorInfoDir)
    : StorageManager(discovered, errorInfoDir) {}

std::string LumoraLinuxStorageManager::GetDataPathMountPathName(std::string blkDev) {
  return sMountPathBaseDir + DeviceName(blkDev);
}

std::string LumoraLinuxStorageManager::GetDDBMountPathName(std::string blkDev) {
  return sDDBMountPathBaseDir + DeviceName(blkDev);
}

std::string LumoraLinuxStorageManager::GetStagingMountPathName(std::string blkDev) {
  return sMountPathBaseDir + DeviceName(blkDev) + sStagingPostFix;
}

int LumoraLinuxStorageManager::CreateDirectory(std::string path, uint32_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -20;
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return 0;
  // Managers on other threads or in other processes make the same base
  // directories: one made between our stat and our mkdir is ours as well.
  if (errno == EEXIST && stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -20;
  return -1;
}

int LumoraLinuxStorageManager::CreateMountPath(std::string mountPath) {
  static const char kFn[] = "LumoraLinuxStorageManager::CreateMountPath";
  auto make = [&](const std::string& dir) {
    if (CreateDirectory(dir, kDirMode) != 0) {
      m_Log.DebugLvl(kFn, 0, "Failed to created directory [%s]", dir.c_str());
      pbba::detail::PushAndThrow(m_Error, PBBA_CREATE_DIRECTORY_FAILED, dir, kFn, __FILE__,
                                 __LINE__);
    }
    m_Log.DebugLvl(kFn, 0, "Succesfully created directory [%s]", dir.c_str());
  };
  // The two base directories are made whatever the mount path is, as the
  // layout always has them; a mount path that is not a direct child of one
  // is then refused before anything is made for it.
  make(sMountPathBaseDir);
  make(sDDBMountPathBaseDir);
  // A device name that is empty, "." or "..", or that holds a separator,
  // must never turn a base directory or "/" into a mount point.
  if (!pbba::IsLayoutPath(mountPath) && !pbba::IsStagingPath(mountPath)) {
    m_Log.DebugLvl(kFn, 0, "Failed to created directory [%s]", mountPath.c_str());
    pbba::detail::PushAndThrow(m_Error, PBBA_CREATE_DIRECTORY_FAILED, mountPath, kFn, __FILE__,
                               __LINE__);
  }
  make(mountPath);
  return 0;
}

std::string LumoraLinuxStorageManager::GetFileSystem() {
  return RegistryValue(OperationMemoAs<pbba::detail::LinuxOperationMemo>(), "sLumoraFileSystem");
}

std::string LumoraLinuxStorageManager::GetRecoverFileSystem() {
  std::string value = RegistryValue(OperationMemoAs<pbba::detail::LinuxOperationMemo>(),
                                    "sLumoraRecoverFileSystem");
  m_Log.DebugLvl("LumoraLinuxStorageManager::GetRecoverFileSystem", 0,
                 "Recover File system type [%s]", value.c_str());
  return value;
}

void LumoraLinuxStorageManager::GetDataPathFileSystemArgs(std::list<std::string>& fsArgs) {
  std::string value = RegistryValue(OperationMemoAs<pbba::detail::LinuxOperationMemo>(),
                                    "sLumoraDataPathFileSystemArguments");
  m_Log.DebugLvl("LumoraLinuxStorageManager::GetDataPathFileSystemArgs", 0,
                 "File system arguments [%s]", value.c_str());
  SplitString(value, fsArgs);
}

void LumoraLinuxStorageManager::GetDDBFileSystemArgs(std::list<std::string>& fsArgs) {
  std::string value = RegistryValue(OperationMemoAs<pbba::detail::LinuxOperationMemo>(),
                                    "sLumoraDDBFileSystemArguments");
  m_Log.DebugLvl("LumoraLinuxStorageManager::GetDDBFileSystemArgs", 0, "File system arguments [%s]",
                 value.c_str());
  SplitString(value, fsArgs);
}

int LumoraLinuxStorageManager::GetRecoverFileSystemArgs(std::string /*blkDev*/,
                                                        std::list<std::string>& fsArgs) {
  std::string value = RegistryValue(OperationMemoAs<pbba::detail::LinuxOperationMemo>(),
                                    "sLumoraRecoverFileSystemArguments");
  m_Log.DebugLvl("LumoraLinuxStorageManager::GetRecoverFileSystemArgs", 0,
                 "Recover File system arguments [%s]", value.c_str());
  SplitString(value, fsArgs);
  return 0;
}

void LumoraLinuxStorageManager::SplitString(std::string text, std::list<std::string>& words) {
  words.clear();
  pbba::detail::ForEachWord(text, [&words](std::string word) { words.push_back(std::move(word)); });
}

void LumoraLinuxStorageManager::AppendAttribute(std::list<std::string>& entries, std::string name,
                                                std::string value) {
  entries.push_back(name + "   " + value);
}

std::string LumoraLinuxStorageManager::CreateFsArgs(std::list<std::string>& fsArgs) {
  std::string options;
  for (const std::string& arg : fsArgs) {
    if (!options.empty()) options += ",";
    options += arg;
  }
  m_Log.DebugLvl("LumoraLinuxStorageManager::CreateFsArgs", 2, "File system mount arguments [%s]",
                 options.c_str());
  return options;
}

namespace {

// The reason pushed for a failed command: its command line, and when the
// runner killed it at its time-out, that too.
std::string CommandFailureReason(const std::vector<std::string>& argv, const std::string& line,
                                 int status) {
  if (status != pbba::kCommandTimedOut) return line;
  return line + " (timed out after " + std::to_string(pbba::CommandTimeoutSeconds(argv)) +
         " s and was killed)";
}

// A device or mount path that starts with "-" would reach the program as an
// option ("-F", "--all"), not as the operand it stands for. The type and the
// option text follow "-t" and "-o", which always take them as values.
const std::string* OptionLike(const std::vector<const std::string*>& operands) {
  for (const std::string* operand : operands) {
    if (!operand->empty() && (*operand)[0] == '-') return operand;
  }
  return nullptr;
}

}  // namespace

namespace {

// What tells the three command operations apart in their log lines and
// error record.
struct CommandStep {
  const char* function;
  const char* refusedName;  // "Refusing <name> command ..."
  const char* runName;      // "<Name> command [...]"
  bool logsFailure;         // "<Name> command [...] failed" before the throw
  PBBAErrorCodes code;
};

// Runs argv (stdinText on its standard input) after refusing an operand that
// would be taken as an option; 0, or the step's code pushed and thrown with
// the command's output after the record's text.
int RunCommandStep(EvDebug& log, PBBAError& error, const CommandStep& step,
                   const std::vector<std::string>& argv,
                   const std::vector<const std::string*>& operands,
                   const std::string& stdinText = std::string()) {
  const std::string line = pbba::ShellQuote(argv);
  if (const std::string* bad = OptionLike(operands)) {
    log.DebugLvl(step.function, 0, "Refusing %s command [%s]: [%s] would be taken as an option",
                 step.refusedName, line.c_str(), bad->c_str());
    pbba::detail::PushAndThrow(error, step.code, *bad, step.function, __FILE__, __LINE__);
  }
  log.DebugLvl(step.function, 0, "%s command [%s]", step.runName, line.c_str());
  std::string out, err;
  const int status = ZnProcess::run(argv, &out, &err, stdinText);
  if (status == 0) return 0;
  if (step.logsFailure) {
    log.DebugLvl(step.function, 0, "%s command [%s] failed", step.runName, line.c_str());
  }
  pbba::detail::PushAndThrow(error, step.code, CommandFailureReason(argv, line, status),
                             step.function, __FILE__, __LINE__, "  " + out + "  " + err + "  ");
}

}  // namespace

// The three command operations run their program from an argument vector, so
// no shell ever sees a device path, mount path, type or option text. The
// rendering of the vector in log lines and reasons is shell-quoted, which
// keeps it unambiguous and pasteable. An operand that would be read as an
// option is refused before anything runs.
int LumoraLinuxStorageManager::FormatBlkDev(std::string blkDev, std::string fileSystem) {
  static const CommandStep kStep = {"LumoraLinuxStorageManager::FormatBlkDev", "format", "Format",
                                    true, PBBA_CREATE_FILE_SYSTEM_FAILED};
  return RunCommandStep(m_Log, m_Error, kStep, {"mkfs", "-t", fileSystem, blkDev}, {&blkDev},
                        "y\n");
}

namespace {

// The options of a mount the library runs itself: the role's options less
// "nofail". That option is for the boot (a missing disk named in /etc/fstab
// must not stop it); given to mount(8) it turns a source that does not exist
// into a success that mounted nothing.
std::list<std::string> OwnMountOptions(const std::list<std::string>& fsArgs) {
  std::list<std::string> options;
  for (const std::string& option : fsArgs) {
    if (option != "nofail") options.push_back(option);
  }
  return options;
}

// True when the topmost mount at mountPath in the table is blkDev: the very
// name, or the same block device under another name (device numbers).
bool MountsDeviceAt(pbba::detail::MountTable& table, const std::string& blkDev,
                    const std::string& mountPath) {
  const ZnMntInfo* top = nullptr;
  for (const ZnMntInfo& entry : table.entries()) {
    if (entry.GetMountPoint() == mountPath) top = &entry;
  }
  if (top == nullptr) return false;
  return top->GetBackingDevice() == blkDev ||
         pbba::SameBlockDevice(top->GetBackingDevice(), blkDev);
}

// True when mountPath is the root of a mount whose file system lives on
// blkDev (equal device numbers): then the topmost mount there is blkDev's.
bool MountedFromDevice(const std::string& blkDev, const std::string& mountPath) {
  pbba::DeviceNodes* nodes = pbba::GetDeviceNodes();
  uint64_t mounted = 0;
  uint64_t device = 0;
  return nodes->MountedDevice(mountPath, &mounted) && nodes->BlockDeviceNumber(blkDev, &device) &&
         mounted == device;
}

}  // namespace

int LumoraLinuxStorageManager::MountBlkDev(std::string blkDev, std::string mountPath,
                                           std::string fileSystem, std::list<std::string>& fsArgs) {
  static const char kFn[] = "LumoraLinuxStorageManager::MountBlkDev";
  static const CommandStep kStep = {kFn, "mount", "Mount", true, PBBA_MOUNT_BLKDEV_FAILED};
  std::list<std::string> options = OwnMountOptions(fsArgs);
  const std::vector<std::string> argv = {"mount", "-t",     fileSystem, "-o", CreateFsArgs(options),
                                         blkDev,  mountPath};
  pbba::detail::RunMountChange change;
  try {
    RunCommandStep(m_Log, m_Error, kStep, argv, {&blkDev, &mountPath});
  } catch (const ZnException&) {
    RemoveStagingDirectory(mountPath);
    throw;
  }
  // An exit status of 0 is not yet a mount: the program may have mounted
  // nothing (a source that vanished, an option that forgives a missing
  // device), or something else. Nothing may be written for a device that is
  // not mounted where it is said to be, so the kernel is asked now: a mount
  // root of the device's own file system needs no look at the whole mount
  // table; anything else is looked up there.
  if (MountedFromDevice(blkDev, mountPath)) {
    change.Mounted(blkDev, mountPath, fileSystem, CreateFsArgs(options));
    return 0;
  }
  pbba::detail::MountTable table(sRunTimeMountPath);
  if (MountsDeviceAt(table, blkDev, mountPath)) {
    change.Mounted(blkDev, mountPath, fileSystem, CreateFsArgs(options));
    return 0;
  }
  RemoveStagingDirectory(mountPath);
  const std::string line = pbba::ShellQuote(argv);
  m_Log.DebugLvl(kFn, 0, "Mount command [%s] succeeded but [%s] is not a mount of [%s]",
                 line.c_str(), mountPath.c_str(), blkDev.c_str());
  pbba::detail::PushAndThrow(
      m_Error, PBBA_MOUNT_BLKDEV_FAILED,
      line + " (exited 0, but " + mountPath + " is not a mount of " + blkDev + ")", kFn, __FILE__,
      __LINE__);
}

int LumoraLinuxStorageManager::UnMountPath(std::string mountPath) {
  static const CommandStep kStep = {"LumoraLinuxStorageManager::UnMountPath", "unmount", "UnMount",
                                    false, PBBA_UNMOUNT_BLKDEV_FAILED};
  // A child another thread was starting while a file under mountPath was
  // open holds a copy of it until it executes its program: the unmount
  // would find the file system busy.
  pbba::detail::AwaitChildrenBeingStarted();
  pbba::detail::RunMountChange change;
  RunCommandStep(m_Log, m_Error, kStep, {"umount", mountPath}, {&mountPath});
  change.Unmounted(mountPath);
  RemoveStagingDirectory(mountPath);
  return 0;
}

bool LumoraLinuxStorageManager::IsBlkDevMounted(std::string blkDev, std::string& mountPath,
                                                std::string& fileSystem) {
  // A run's table, kept current by its own mounts, or a fresh read.
  const std::shared_ptr<const pbba::detail::MountTable> table = pbba::detail::RunTimeMounts();
  const ZnMntInfo* found = table->FindDevice(blkDev);
  if (found == nullptr) return false;
  mountPath = found->GetMountPoint();
  fileSystem = found->GetFileSystemType();
  m_Log.DebugLvl("LumoraLinuxStorageManager::IsBlkDevMounted", 0,
                 "Blkdev [%s] currently mounted at [%s] file system [%s]", blkDev.c_str(),
                 mountPath.c_str(), fileSystem.c_str());
  return true;
}
