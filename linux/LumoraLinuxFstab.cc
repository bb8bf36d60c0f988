// The live mount table and /etc/fstab.
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/DeviceNodes.h>
#include <pbba/platform/ZnMntParser.h>

#include "foundation/PushAndThrow.h"
#include "linux/FstabFile.h"
#include "platform/Posix.h"

namespace {
const char* const kSystemMountPaths[] = {"/", "/boot", "/opt", "/root", "/home"};
const char kPartitionDigits[] = "123456789";
}  // namespace

bool LumoraLinuxStorageManager::IsSystemMountPath(std::string mountPoint) {
  for (const char* path : kSystemMountPaths) {
    if (mountPoint == path) return true;
  }
  return false;
}

bool LumoraLinuxStorageManager::ContainsSystemMountPath(std::string& disk) {
  static const char kFn[] = "LumoraLinuxStorageManager::ContainsSystemMountPath";
  ZnMntParser parser(sRunTimeMountPath);
  std::list<ZnMntInfo> entries;
  parser.ParseMountPointInfo(entries);
  for (const ZnMntInfo& entry : entries) {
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

  ZnMntParser parser(sFstabPath);
  std::list<ZnMntInfo> entries;
  parser.ParseMountPointInfo(entries);

  // No options are written as "defaults" (an fstab line needs the column),
  // so that is what an entry written for no options reads back as.
  const std::string writtenOptions = options.empty() ? std::string("defaults") : options;
  bool updated = false;
  for (auto it = entries.begin(); it != entries.end();) {
    ZnMntInfo& entry = *it;
    const bool sameName = entry.GetBackingDevice() == blkDev;
    if (!sameName && entry.GetMountPoint() != mountPath &&
        !pbba::SameBlockDevice(entry.GetBackingDevice(), blkDev)) {
      ++it;
      continue;
    }
    // A line matched through another name or its mount point, once the
    // device has its line, would only repeat that line.
    if (!sameName && updated) {
      it = entries.erase(it);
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
    entry.SetMountPoint(mountPath);
    entry.SetBackingDevice(blkDev);
    entry.SetFileSystemType(fileSystem);
    entry.SetMountOptions(options);
    updated = true;
    ++it;
  }
  if (!updated) {
    ZnMntInfo entry;
    entry.SetMountPoint(mountPath);
    entry.SetBackingDevice(blkDev);
    entry.SetFileSystemType(fileSystem);
    entry.SetMountOptions(options);
    entries.push_back(entry);
  }

  std::string content = pbba::detail::kFstabHeader;
  for (const ZnMntInfo& entry : entries) {
    std::list<std::string> entryOptions;
    entry.GetMountOptions(entryOptions);
    std::string line = pbba::detail::FstabLine(
        entry.GetBackingDevice(), entry.GetMountPoint(), entry.GetFileSystemType(),
        CreateFsArgs(entryOptions), IsSystemMountPath(entry.GetMountPoint()));
    m_Log.DebugLvl(kFn, 0, "/etc/fstab entry [%s]", line.c_str());
    content += line;
  }

  // The whole new file is known before anything is written, so the old one
  // is replaced in one step and never left half written.
  int rc = pbba::detail::ReplaceFileAtomically(sFstabPath, content);
  if (rc != 0) {
    m_Log.DebugLvl(kFn, 0, "Failed to add entry to [%s]", sFstabPath.c_str());
    m_Log.DebugLvl(kFn, 2, "Replacing [%s] failed: %s", sFstabPath.c_str(),
                   pbba::detail::ErrnoText(rc).c_str());
    pbba::detail::PushAndThrow(m_Error, PBBA_OPEN_FILE_FAILED, sFstabPath, kFn, __FILE__, __LINE__);
  }
  return 0;
}
