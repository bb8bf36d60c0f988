// Recognition of appliance block devices: staging, stamp validation and the
// choice of the provisioning steps a device needs.
#include <pbba/discovery/StorageExplorer.h>
#include <pbba/foundation/PBBAError.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/manager/StorageManager.h>
#include <pbba/media/MMInterface.h>
#include <pbba/platform/EvDebug.h>
#include <pbba/platform/ZNBlockDevParam.h>
#include <pbba/platform/ZnException.h>

#include <list>
#include <string>

#include "manager/StorageManagerFlow.h"

namespace {

const char kMagicString[] = "ZNRKPBBABLKDEV";
constexpr uint32_t kStampVersion = 1;

}  // namespace

namespace pbba {
namespace detail {

MMInterface& RequireMMInterface(MMInterface* mm, EvDebug& log, PBBAError& error,
                                const char* function, const char* file, int line) {
  if (mm == nullptr) {
    log.DebugLvl(function, 0, "Media management interface is not available");
    PushAndThrow(error, PBBA_INVALID_POINTER, "m_pMMInterface", function, file, line);
  }
  return *mm;
}

std::string FormatRefusal(const BlockDevContent& content, const std::string& fileSystem,
                          bool mountedAsOtherType) {
  if (!content.readable) {
    return content.error.empty() ? "cannot be read" : "cannot be read (" + content.error + ")";
  }
  if (content.ambivalent) return "holds signatures that contradict one another";
  if (!content.type.empty() && content.type == fileSystem) {
    return "holds an " + fileSystem + " file system " +
           (mountedAsOtherType ? "mounted with another file-system type" : "that did not mount");
  }
  return "";
}

}  // namespace detail
}  // namespace pbba

int StorageManager::ProcessDDBBlkDev(std::string blkDev) {
  const char* function = "ProcessDDBBlkDev";
  m_Log.DebugLvl(
      function, 0,
      "####################Will start processsing DDB block device [%s]####################.",
      blkDev.c_str());
  // Every outcome of the recognition needs the media interface (to validate a
  // stamp or to write one): refuse before anything is mounted or formatted.
  pbba::detail::RequireMMInterface(m_pMMInterface.get(), m_Log, m_Error, function, __FILE__,
                                   __LINE__);
  bool format = false;
  bool addToLibrary = false;
  bool dumpBlkDevInfo = false;
  CalculateBlkDevConfigParams(blkDev, BLKDEV_TYPE_DDB, format, addToLibrary, dumpBlkDevInfo);
  ProcessNewDDBBlkDev(blkDev, format, dumpBlkDevInfo);
  m_Log.DebugLvl(function, 0, "Succesfully processed DDB block device [%s].", blkDev.c_str());
  return 0;
}

int StorageManager::ProcessDataPathBlkDev(std::string blkDev) {
  const char* function = "StorageManager::ProcessDataPathBlkDev";
  m_Log.DebugLvl(
      function, 0,
      "####################Will start processsing DataPath block device [%s]####################.",
      blkDev.c_str());
  pbba::detail::RequireMMInterface(m_pMMInterface.get(), m_Log, m_Error, function, __FILE__,
                                   __LINE__);
  bool format = false;
  bool addToLibrary = false;
  bool dumpBlkDevInfo = false;
  CalculateBlkDevConfigParams(blkDev, BLKDEV_TYPE_DATAPATH, format, addToLibrary, dumpBlkDevInfo);
  ProcessNewDataPathBlkDev(blkDev, format, addToLibrary, dumpBlkDevInfo);
  m_Log.DebugLvl(function, 0, "Succesfully processed DataPath block device [%s].", blkDev.c_str());
  return 0;
}

int StorageManager::CalculateBlkDevConfigParams(std::string blkDev, BlkDevType type, bool& format,
                                                bool& addToLibrary, bool& dumpBlkDevInfo) {
  const char* function = "StorageManager::CalculateBlkDevConfigParams";
  std::string stagingMountPath;
  const int staged = StageBlkDev(blkDev, stagingMountPath, type);
  if (staged != 0) {
    format = true;
    addToLibrary = true;
    dumpBlkDevInfo = true;
    m_Log.DebugLvl(function, 0,
                   "Failed to stage block device [%s]. Will be processed as new Block device.",
                   blkDev.c_str());
    // A device that did not stage is not necessarily blank: one of ours whose
    // journal is dirty, or that hit an I/O error, fails the staging mount too.
    // Formatting it would erase its data, so look at what it holds first.
    const pbba::BlockDevContent content = ProbeBlkDevContent(blkDev);
    m_Log.DebugLvl(function, 0, "Block device [%s] holds [%s]", blkDev.c_str(),
                   pbba::DescribeBlockDevContent(content, pbba::ContentWording::kLog).c_str());
    const std::string refusal =
        pbba::detail::FormatRefusal(content, GetFileSystem(), staged == -14);
    if (!refusal.empty()) {
      m_Log.DebugLvl(function, 0, "Block device [%s] will not be formatted: it %s", blkDev.c_str(),
                     refusal.c_str());
      pbba::detail::PushAndThrow(m_Error, PBBA_FORMAT_BLKDEV_FAILED, blkDev + " " + refusal,
                                 function, __FILE__, __LINE__);
    }
    return 0;
  }

  m_Log.DebugLvl(function, 0, "Succesfully staged block device [%s] @ [%s].", blkDev.c_str(),
                 stagingMountPath.c_str());
  format = false;
  BlkDevInfo info;
  if (ReadBlkDevInfo(blkDev, stagingMountPath, info) != 0) {
    m_Log.DebugLvl(function, 0, "Failed to read information about block device [%s].",
                   blkDev.c_str());
    addToLibrary = true;
    dumpBlkDevInfo = true;
    return 0;
  }
  m_Log.DebugLvl(function, 0, "Succesfully read information about block device [%s].",
                 blkDev.c_str());
  if (IsValidPBBABlkDev(blkDev, info)) {
    m_Log.DebugLvl(function, 0, "Block device [%s] validation successful.", blkDev.c_str());
    addToLibrary = false;
    dumpBlkDevInfo = false;
  } else {
    m_Log.DebugLvl(function, 0, "Block device [%s] validation failed.", blkDev.c_str());
    addToLibrary = true;
    dumpBlkDevInfo = true;
  }
  return 0;
}

int StorageManager::StageBlkDev(std::string blkDev, std::string& stagingMountPath,
                                BlkDevType type) {
  const char* function = "StorageManager::StageBlkDev";
  const std::string staging = GetStagingMountPathName(blkDev);
  const std::string fileSystem = GetFileSystem();
  std::list<std::string> fsArgs;
  if (type == BLKDEV_TYPE_DATAPATH) {
    GetDataPathFileSystemArgs(fsArgs);
  } else if (type == BLKDEV_TYPE_DDB) {
    GetDDBFileSystemArgs(fsArgs);
  } else {
    m_Log.DebugLvl(function, 0, "BlkDev [%s] invalid block device type", blkDev.c_str());
    return -22;
  }

  std::string mountedAt;
  std::string mountedFs;
  if (IsBlkDevMounted(blkDev, mountedAt, mountedFs)) {
    m_Log.DebugLvl(function, 0, "BlkDev [%s] currently mounted @ [%s] with file system [%s]",
                   blkDev.c_str(), mountedAt.c_str(), mountedFs.c_str());
    if (mountedFs == fileSystem) {
      stagingMountPath = mountedAt;
      return 0;
    }
    return -14;
  }

  try {
    CreateMountPathAndMountBlkDev(blkDev, staging, fileSystem, fsArgs, false, false, type, false);
  } catch (const ZnException&) {
    m_Log.DebugLvl(function, 0, "Failed to mount BlkDev [%s] @ [%s] with file system [%s]",
                   blkDev.c_str(), staging.c_str(), fileSystem.c_str());
    return -22;
  }
  m_Log.DebugLvl(function, 0, "Mounted BlkDev [%s] @ [%s] with file system [%s]", blkDev.c_str(),
                 staging.c_str(), fileSystem.c_str());
  stagingMountPath = staging;
  return 0;
}

bool StorageManager::IsValidPBBABlkDev(std::string blkDev, BlkDevInfo& info) {
  const char* function = "StorageManager::IsValidPBBABlkDev";
  const std::string name = info.getBlkDevName();
  if (name != blkDev) {
    m_Log.DebugLvl(function, 0, "Expected block device name [%s] detected block device name [%s]",
                   blkDev.c_str(), name.c_str());
    return false;
  }
  if (info.getMagicStr() != kMagicString) {
    m_Log.DebugLvl(function, 0, "BlkDev[%s] expected magic string [%s] detected magic string [%s]",
                   name.c_str(), kMagicString, info.getMagicStr().c_str());
    return false;
  }
  if (info.getVersion() != kStampVersion) {
    m_Log.DebugLvl(function, 0, "BlkDev[%s] expected version [%#x] detected version [%#x]",
                   name.c_str(), kStampVersion, info.getVersion());
    return false;
  }
  const BlkDevType role = info.getBlkDevType();
  if (role != BLKDEV_TYPE_DDB && role != BLKDEV_TYPE_DATAPATH) {
    m_Log.DebugLvl(function, 0, "BlkDev[%s] detected invalid BlkDev type [%#x]", name.c_str(),
                   static_cast<unsigned>(role));
    return false;
  }
  const std::string liveSerial = m_CurrentExplorer.getBiosSerialNumber();
  if (info.getBiosSerialNum() != liveSerial) {
    m_Log.DebugLvl(function, 0,
                   "BlkDev[%s] expected BIOS serial number [%s] detected bios serial number [%s]",
                   name.c_str(), liveSerial.c_str(), info.getBiosSerialNum().c_str());
    return false;
  }

  MMInterface& mm = pbba::detail::RequireMMInterface(m_pMMInterface.get(), m_Log, m_Error, function,
                                                     __FILE__, __LINE__);
  uint64_t libraryId = 0;
  if (!mm.PBBADiskLibraryExists(info.getDiskLibrary(), libraryId)) {
    m_Log.DebugLvl(function, 0, "BlkDev[%s] failed to detect disk library [%s]", name.c_str(),
                   info.getDiskLibrary().c_str());
    return false;
  }
  if (info.getLibraryId() != libraryId) {
    m_Log.DebugLvl(function, 0, "BlkDev[%s] expected library id [%#lx] detected library id [%#lx]",
                   name.c_str(), libraryId, info.getLibraryId());
    return false;
  }
  if (role == BLKDEV_TYPE_DATAPATH &&
      !mm.PBBADiskDeviceExists(info.getDeviceId(), info.getMountPath())) {
    m_Log.DebugLvl(function, 0, "BlkDev[%s] failed to detect combination of [%#lx]:[%#lx]:[%s]",
                   name.c_str(), libraryId, info.getDeviceId(), info.getMountPath().c_str());
    return false;
  }
  const std::string vantor = mm.getVantorName();
  if (info.getVantorName() != vantor) {
    m_Log.DebugLvl(function, 0, "BlkDev[%s] expected vantor name [%s] detected vantor name [%s]",
                   name.c_str(), vantor.c_str(), info.getVantorName().c_str());
    return false;
  }
  const uint64_t hostId = mm.getFerrandHostId();
  if (info.getFRHostId() != hostId) {
    m_Log.DebugLvl(function, 0,
                   "BlkDev[%s] expected ferrand host id [%#lx] detected ferrand host id [%#lx]",
                   name.c_str(), hostId, info.getFRHostId());
    return false;
  }
  m_Log.DebugLvl(function, 0, "BlkDev[%s] is a valid PBBA Block Device", name.c_str());
  return true;
}

int StorageManager::MountPBBABlkDev(BlkDevInfo& info, bool dumpBlkDevInfo) {
  switch (info.getBlkDevType()) {
    case BLKDEV_TYPE_DDB:
      return MountPBBADDBBlkDev(info, dumpBlkDevInfo);
    case BLKDEV_TYPE_DATAPATH:
      return MountPBBADataPathBlkDev(info, dumpBlkDevInfo);
    default:
      return -22;
  }
}

int StorageManager::MountPBBADDBBlkDev(BlkDevInfo& info, bool dumpBlkDevInfo) {
  const std::string name = info.getBlkDevName();
  m_sDDBMountPath = GetDDBMountPathName(name);
  m_Log.DebugLvl("StorageManager::MountPBBADDBBlkDev", 0, "BlkDev [%s] DDB Mountpath [%s]",
                 name.c_str(), m_sDDBMountPath.c_str());
  // Never a format request: the record names a device that carries data.
  CreateMountPathAndMountDDBBlkDev(name, m_sDDBMountPath, false, true, dumpBlkDevInfo);
  return 0;
}

int StorageManager::MountPBBADataPathBlkDev(BlkDevInfo& info, bool dumpBlkDevInfo) {
  const std::string name = info.getBlkDevName();
  const std::string mountPath = GetDataPathMountPathName(name);
  m_Log.DebugLvl("StorageManager::MountPBBADataPathBlkDev", 0, "BlkDev [%s] mountpath [%s]",
                 name.c_str(), mountPath.c_str());
  CreateMountPathAndMountDataPathBlkDev(name, mountPath, false, true, dumpBlkDevInfo);
  return 0;
}
