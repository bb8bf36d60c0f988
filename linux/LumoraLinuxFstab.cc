// The live mount table and /etc/fstab.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/DeviceNodes.h>
#include <pbba/platform/ZnMntParser.h>

#include "foundation/PushAndThrow.h"
#include "linux/FstabFile.h"
#include "linux/OperationMemo.h"
#include "platform/Posix.h"
#include "platform/ReplaceFile.h"

namespace {
const char* const kSystemMountPaths[] = {"/", "/boot", "/opt", "/root", "/home"};
const char kPartitionDigits[] = "123456789";

[[noreturn]] void FailFstab(EvDebug& log, PBBAError& record, const char* function, const char* step,
                            int error, int line) {
  const std::string why = pbba::detail::ErrnoText(error);
  log.DebugLvl(function, 2, "Step [%s] on [%s] failed: %s", step, sFstabPath.c_str(), why.c_str());
  // The reason says why (a full or read-only /etc), not only which file.
  pbba::detail::PushAndThrow(record, PBBA_OPEN_FILE_FAILED, sFstabPath + ": " + why, function,
                             __FILE__, line);
}
// Whether a name of the table is another name of the device being entered,
// by device number. The device's own number is looked up once, and when it
// is no block device no entry can be, so none is looked up; each name of
// the table is looked up at most once.
class SameDeviceAs {
 public:
  explicit SameDeviceAs(const std::string& device)
      : m_bBlock(pbba::GetDeviceNodes()->BlockDeviceNumber(device, &m_number)) {}
  bool operator()(const std::string& name) {
    if (!m_bBlock) return false;
    auto found = m_seen.find(name);
    if (found != m_seen.end()) return found->second;
    uint64_t number = 0;
    const bool same =
        pbba::GetDeviceNodes()->BlockDeviceNumber(name, &number) && number == m_number;
    m_seen.emplace(name, same);
    return same;
  }

 private:
  uint64_t m_number = 0;
  bool m_bBlock;
  std::map<std::string, bool> m_seen;
};
}  // namespace

bool LumoraLinuxStorageManager::IsSystemMountPath(std::string mountPoint) {
  for (const char* path : kSystemMountPaths) {
    if (mountPoint == path) return true;
  }
  return false;
}

bool LumoraLinuxStorageManager::ContainsSystemMountPath(std::string& disk) {
  static const char kFn[] = "LumoraLinuxStorageManager::ContainsSystemMountPath";
  const std::shared_ptr<const pbba::detail::MountTable> table = pbba::detail::RunTimeMounts();
  for (const ZnMntInfo& entry : table->entries()) {
    std::string device = entry.GetBackingDevice();
    const std::string& mountPoint = entry.GetMountPoint();
    std::string::size_type digit = device.find_first_of(kPartitionDigits);
    if (digit != std::string::npos) device.erase(digit);
    m_Log.DebugLvl(kFn, 2, "Disk [%s] mount path [%s] backing device [%s]", disk.c_str(),
                   mountPoint.c_str(), device.c_str());
    if (device != disk) continue;
    if (IsSystemMountPath(mountPoint)) {
      m_Log.DebugLvl(kFn, 0, "Disk [%s] contains system mount path [%s]", disk.c_str(),
                     mountPoint.c_str());
      return true;
    }
    m_Log.DebugLvl(kFn, 0, "Disk [%s] contains non-system mount path [%s]", disk.c_str(),
                   mountPoint.c_str());
  }
  m_Log.DebugLvl(kFn, 0, "Disk [%s] does not contain any system mount", disk.c_str());
  return false;
}

int LumoraLinuxStorageManager::UpdateSystemConfigFiles(std::string blkDev, std::string mountPath,
                                                       std::string fileSystem,
                                                       std::list<std::string>& fsArgs) {
  static const char kFn[] = "LumoraLinuxStorageManager::UpdateSystemConfigFiles";
  const std::string options = CreateFsArgs(fsArgs);
  m_Log.DebugLvl(kFn, 0, "BlkDev        [%s]", blkDev.c_str());
  m_Log.DebugLvl(kFn, 0, "Mount path    [%s]", mountPath.c_str());
  m_Log.DebugLvl(kFn, 0, "File System   [%s]", fileSystem.c_str());
  m_Log.DebugLvl(kFn, 0, "Mount options [%s]", options.c_str());

  SameDeviceAs sameDevice(blkDev);
  ZnMntInfo own;
  own.SetMountPoint(mountPath);
  own.SetBackingDevice(blkDev);
  own.SetFileSystemType(fileSystem);
  own.SetMountOptions(options);

  // Every writer of the file holds the lock from its read to its rename, so
  // no update is lost to another process's rewrite.
  pbba::detail::SystemFileLock lock;
  if (int rc = lock.Acquire(sFstabPath)) {
    m_Log.DebugLvl(kFn, 0, "Failed to lock [%s]", sFstabPath.c_str());
    FailFstab(m_Log, m_Error, kFn, "lock", rc, __LINE__);
  }
  // The file must be read whole before it is replaced. A missing file starts
  // from the header alone.
  std::vector<pbba::MountTableLine> lines;
  if (int rc = pbba::detail::ReadFstabLines(sFstabPath, &lines)) {
    if (rc < 0) {
      m_Log.DebugLvl(kFn, 0, "Failed to parse [%s]", sFstabPath.c_str());
      pbba::detail::PushAndThrow(m_Error, PBBA_OPEN_FILE_FAILED, sFstabPath + ": cannot be parsed",
                                 kFn, __FILE__, __LINE__);
    }
    m_Log.DebugLvl(kFn, 0, "Failed to read [%s]", sFstabPath.c_str());
    FailFstab(m_Log, m_Error, kFn, "read", rc, __LINE__);
  }

  // No options are written as "defaults" (an fstab line needs the column),
  // so that is what an entry written for no options reads back as.
  const std::string writtenOptions = options.empty() ? std::string("defaults") : options;
  // What becomes of each line read.
  enum class Fate : unsigned char { kKept, kEntered, kDropped };
  std::vector<Fate> fates(lines.size(), Fate::kKept);
  bool updated = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].isEntry) continue;
    const ZnMntInfo& entry = lines[i].entry;
    const bool sameName = entry.GetBackingDevice() == blkDev;
    if (!sameName && entry.GetMountPoint() != mountPath && !sameDevice(entry.GetBackingDevice())) {
      continue;
    }
    // A line matched through another name or its mount point, once the
    // device has its line, would only repeat that line.
    if (!sameName && updated) {
      fates[i] = Fate::kDropped;
      continue;
    }
    std::list<std::string> entryOptions;
    entry.GetMountOptions(entryOptions);
    if (sameName && entry.GetMountPoint() == mountPath && entry.GetFileSystemType() == fileSystem &&
        CreateFsArgs(entryOptions) == writtenOptions) {
      m_Log.DebugLvl(kFn, 0,
                     "BlkDev [%s] MountPath [%s] already exists in /etc/fstab file. Will skip "
                     "updation.",
                     blkDev.c_str(), mountPath.c_str());
      return 0;
    }
    fates[i] = Fate::kEntered;
    updated = true;
  }

  std::string content = pbba::detail::kFstabHeader;
  auto addEntry = [&](const ZnMntInfo& entry) {
    std::list<std::string> entryOptions;
    entry.GetMountOptions(entryOptions);
    const std::string entryLine = pbba::detail::FstabLine(
        entry.GetBackingDevice(), entry.GetMountPoint(), entry.GetFileSystemType(),
        CreateFsArgs(entryOptions), IsSystemMountPath(entry.GetMountPoint()));
    m_Log.DebugLvl(kFn, 0, "/etc/fstab entry [%s]", entryLine.c_str());
    content += entryLine;
  };
  // A new entry goes after the last one, before the comments that end the
  // file; in a file of comments alone, after them.
  size_t newAt = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].isEntry) newAt = i + 1;
  }
  for (size_t i = 0; i <= lines.size(); ++i) {
    if (i == newAt && !updated) addEntry(own);
    if (i == lines.size()) break;
    const pbba::MountTableLine& line = lines[i];
    if (fates[i] == Fate::kDropped) continue;
    if (!line.isEntry) {
      // Comments, blank lines and lines libmount cannot read stay as they
      // were, where they were.
      content += line.text;
      content += '\n';
      continue;
    }
    addEntry(fates[i] == Fate::kEntered ? own : line.entry);
  }

  // A kill between creating the temporary file and renaming it leaves it
  // behind; with the lock held no other writer has one in flight. Looked
  // for only when the file is rewritten (an update that finds its entry in
  // place writes nothing).
  if (int removed = pbba::detail::RemoveStaleTemporaries(sFstabPath)) {
    m_Log.DebugLvl(kFn, 0, "Removed [%d] stale temporary files beside [%s]", removed,
                   sFstabPath.c_str());
  }
  // The whole new file is known before anything is written, so the old one
  // is replaced in one step and never left half written.
  std::string directory;
  if (int rc = pbba::detail::ReplaceFstab(sFstabPath, content, &directory)) {
    m_Log.DebugLvl(kFn, 0, "Failed to add entry to [%s]", sFstabPath.c_str());
    FailFstab(m_Log, m_Error, kFn, "replace", rc, __LINE__);
  }
  // Once renamed, the new file is what the next writer reads: making the
  // rename durable needs the lock no more.
  lock.Release();
  pbba::detail::SyncDirectory(directory);
  return 0;
}
