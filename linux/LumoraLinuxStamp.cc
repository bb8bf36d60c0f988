// The block device stamp: one value file per BlkDevInfo field under
// <mount path>/.ZnrkLumora.
#include <cstdlib>

#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/linux/ApplianceState.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>

#include "foundation/PushAndThrow.h"
#include "linux/OperationMemo.h"
#include "linux/StampFile.h"

// Directory and file names of the stamp on disk. The Save and Read methods share them, so a
// changed name makes that field unreadable in stamps already written.
const std::string sBlkDevConfigDumpDir = ".ZnrkLumora";
const std::string sBlkDevMagicStr = "MagicString";
const std::string sBlkDevVersion = "Version";
const std::string sBlkDevName = "Name";
const std::string sBlkDevType = "Type";
const std::string sBlkDevMountPath = "MountPath";
const std::string sBlkDevBiosSerial = "SerialNumber";
const std::string sBlkDevDiskLibrary = "DiskLibrary";
const std::string sBlkDevDiskLibraryType = "LibraryType";
const std::string sBlkDevDiskLibraryId = "LibraryId";
const std::string sBlkDevDeviceId = "DeviceId";
const std::string sBlkDevDeviceControllerId = "DeviceControllerId";
const std::string sBlkDevZellandId = "ZellandId";
const std::string sBlkDevVantorName = "Vantor";
const std::string sBlkDevFRHostId = "FRHostId";

namespace {
constexpr uint32_t kDirMode = 0755;
}  // namespace

class LumoraLinuxStorageManager::StampDirScope {
 public:
  StampDirScope(LumoraLinuxStorageManager& m, const std::string& mountPath)
      : m_operation(m), m_(m) {
    m.OperationMemoAs<pbba::detail::LinuxOperationMemo>()->SetStampDir(mountPath, &m_dir);
  }
  // The memo lives on while an outer operation runs: it must not keep the
  // directory closed here.
  ~StampDirScope() {
    m_.OperationMemoAs<pbba::detail::LinuxOperationMemo>()->SetStampDir(std::string(), nullptr);
  }
  StampDirScope(const StampDirScope&) = delete;
  StampDirScope& operator=(const StampDirScope&) = delete;

 private:
  OperationScope m_operation;
  LumoraLinuxStorageManager& m_;
  pbba::detail::StampDir m_dir;
};

// Plain decimal text without padding, the form StringToUInt parses.
std::string LumoraLinuxStorageManager::UIntToString(uint32_t value) {
  return std::to_string(value);
}

// Takes the full unsigned range, up to the 20 digits of 18446744073709551615, which StringToULong
// reads back unchanged.
std::string LumoraLinuxStorageManager::ULongToString(uint64_t value) {
  return std::to_string(value);
}

// Parsing stops at the first character that is not a digit: "12abc" gives 12, and text without
// leading digits gives 0, which looks the same as a stored 0.
uint32_t LumoraLinuxStorageManager::StringToUInt(std::string text) {
  return static_cast<uint32_t>(std::atoi(text.c_str()));
}

// The text as atol reads it (leading blanks, an optional sign, the leading
// digits; none gives 0), but over the whole unsigned range: ids written from
// sign-widened 32-bit values lie above 2^63, where atol would stop at
// 2^63 - 1. A value beyond 2^64 - 1 reads as 2^64 - 1.
uint64_t LumoraLinuxStorageManager::StringToULong(std::string text) {
  // For example, 0x80000000 widened with its sign is 0xFFFFFFFF80000000, dumped as
  // 18446744071562067968 and read back as the same value. A minus sign is accepted and wraps, so
  // "-1" gives 18446744073709551615.
  return static_cast<uint64_t>(std::strtoull(text.c_str(), nullptr, 10));
}

// A missing key gives -22 and an empty value, so nothing from an earlier lookup stays behind.
// find() is used because operator[] would insert the missing key into the caller's map.
int LumoraLinuxStorageManager::ExtractMapEntry(const char* /*caller*/,
                                               std::map<std::string, std::string>& entries,
                                               std::string key, std::string& value) {
  auto it = entries.find(key);
  if (it == entries.end()) {
    value.clear();
    return -22;
  }
  value = it->second;
  return 0;
}

// Numeric form of the lookup. Both a missing key and text without digits set value to 0; only the
// return code, -22 against 0, tells them apart.
int LumoraLinuxStorageManager::ExtractMapEntry(const char* /*caller*/,
                                               std::map<std::string, std::string>& entries,
                                               std::string key, uint64_t& value) {
  auto it = entries.find(key);
  if (it == entries.end()) {
    value = 0;
    return -22;
  }
  value = StringToULong(it->second);
  return 0;
}

pbba::detail::StampDir& LumoraLinuxStorageManager::StampDirFor(const std::string& mountPath,
                                                               pbba::detail::StampDir& own) {
  pbba::detail::LinuxOperationMemo* memo = OperationMemoAs<pbba::detail::LinuxOperationMemo>();
  pbba::detail::StampDir* shared = memo != nullptr ? memo->OpenStampDir(mountPath) : nullptr;
  return shared != nullptr ? *shared : own;
}

int LumoraLinuxStorageManager::DumpBlkDevConfigParam(std::string mountPath, std::string blkDev,
                                                     std::string key, std::string value) {
  static const char kFn[] = "LumoraLinuxStorageManager::DumpBlkDevConfigParam";
  // Binding the store makes the mount path directory when it is missing.
  CfgFileInterface store(mountPath, kDirMode);
  pbba::detail::StampDir own;
  pbba::detail::StampDir& dir = StampDirFor(mountPath, own);
  if (!dir.valid() && !dir.Open(mountPath, sBlkDevConfigDumpDir, true)) {
    m_Log.DebugLvl(kFn, 0, "BlkDev [%s] Failed to create directory [%s]", blkDev.c_str(),
                   sBlkDevConfigDumpDir.c_str());
    return -1;
  }
  m_Log.DebugLvl(kFn, 2, "Successfully created directory [%s]", sBlkDevConfigDumpDir.c_str());
  if (dir.Write(key, value) != 0) {
    const std::string name = sBlkDevConfigDumpDir + PathSeparator + key;
    m_Log.DebugLvl(kFn, 0, "Failed to write to file [%s]", name.c_str());
    return -1;
  }
  return 0;
}

int LumoraLinuxStorageManager::ExtractBlkDevConfigParam(std::string mountPath,
                                                        std::string /*blkDev*/, std::string key,
                                                        std::string& value) {
  static const char kFn[] = "LumoraLinuxStorageManager::ExtractBlkDevConfigParam";
  CfgFileInterface store(mountPath, kDirMode);
  pbba::detail::StampDir own;
  pbba::detail::StampDir& dir = StampDirFor(mountPath, own);
  if ((!dir.valid() && !dir.Open(mountPath, sBlkDevConfigDumpDir, false)) ||
      dir.Read(key, value) != 0) {
    const std::string name = sBlkDevConfigDumpDir + PathSeparator + key;
    m_Log.DebugLvl(kFn, 0, "Failed to read from file [%s]", name.c_str());
    return -1;
  }
  return 0;
}

// The Save methods each bind one key to one value type and return the result of
// DumpBlkDevConfigParam unchanged. Each call opens the stamp directory anew, so they depend on no
// state from one another and can be called singly.
int LumoraLinuxStorageManager::SaveBlkDevMagicStr(std::string mountPath, std::string blkDev,
                                                  std::string value) {
  return DumpBlkDevConfigParam(mountPath, blkDev, sBlkDevMagicStr, value);
}
// Stored as decimal text, so version 3 becomes the file content "3".
int LumoraLinuxStorageManager::SaveBlkDevVersion(std::string mountPath, std::string blkDev,
                                                 uint32_t value) {
  return DumpBlkDevConfigParam(mountPath, blkDev, sBlkDevVersion, UIntToString(value));
}
int LumoraLinuxStorageManager::SaveBlkDevName(std::string mountPath, std::string blkDev,
                                              std::string value) {
  return DumpBlkDevConfigParam(mountPath, blkDev, sBlkDevName, value);
}
// The role is stored as the number of its enumerator, not its name. Renumbering BlkDevType would
// therefore change the meaning of stamps already on disk.
int LumoraLinuxStorageManager::SaveBlkDevType(std::string mountPath, std::string blkDev,
                                              BlkDevType value) {
  return DumpBlkDevConfigParam(mountPath, blkDev, sBlkDevType,
                               UIntToString(static_cast<uint32_t>(value)));
}
// mountPath says where the stamp lies, value is what gets recorded; DumpBlkDevInfo passes the same
// path for both.
int LumoraLinuxStorageManager::SaveBlkDevMountPath(std::string mountPath, std::string blkDev,
                                                   std::string value) {
  return DumpBlkDevConfigParam(mountPath, blkDev, sBlkDevMountPath, value);
}
int LumoraLinuxStorageManager::SaveBlkDevBiosSerialNumber(std::string mountPath, std::string blkDev,
                                                          std::string value) {
  return DumpBlkDevConfigParam(mountPath, blkDev, sBlkDevBiosSerial, value);
}
int LumoraLinuxStorageManager::SaveBlkDevDiskLibraryName(std::string mountPath, std::string blkDev,
                                                         std::string value) {
  return DumpBlkDevConfigParam(mountPath, blkDev, sBlkDevDiskLibrary, value);
}
// The 64-bit fields go through ULongToString; UIntToString would cut them to their low 32 bits.
int LumoraLinuxStorageManager::SaveBlkDevDiskLibraryType(std::string mountPath, std::string blkDev,
                                                         uint64_t value) {
  return DumpBlkDevConfigParam(mountPath, blkDev, sBlkDevDiskLibraryType, ULongToString(value));
}
int LumoraLinuxStorageManager::SaveBlkDevDiskLibraryId(std::string mountPath, std::string blkDev,
                                                       uint64_t value) {
  return DumpBlkDevConfigParam(mountPath, blkDev, sBlkDevDiskLibraryId, ULongToString(value));
}
int LumoraLinuxStorageManager::SaveBlkDevDeviceId(std::string mountPath, std::string blkDev,
                                                  uint64_t value) {
  return DumpBlkDevConfigParam(mountPath, blkDev, sBlkDevDeviceId, ULongToString(value));
}
int LumoraLinuxStorageManager::SaveBlkDevDeviceControllerId(std::string mountPath,
                                                            std::string blkDev, uint64_t value) {
  return DumpBlkDevConfigParam(mountPath, blkDev, sBlkDevDeviceControllerId, ULongToString(value));
}
int LumoraLinuxStorageManager::SaveBlkDevZellandId(std::string mountPath, std::string blkDev,
                                                   uint64_t value) {
  return DumpBlkDevConfigParam(mountPath, blkDev, sBlkDevZellandId, ULongToString(value));
}
int LumoraLinuxStorageManager::SaveBlkDevVantorName(std::string mountPath, std::string blkDev,
                                                    std::string value) {
  return DumpBlkDevConfigParam(mountPath, blkDev, sBlkDevVantorName, value);
}
// The file is named "FRHostId", unlike the method, so look for that name when inspecting a stamp
// by hand.
int LumoraLinuxStorageManager::SaveBlkDevFerrandHostId(std::string mountPath, std::string blkDev,
                                                       uint64_t value) {
  return DumpBlkDevConfigParam(mountPath, blkDev, sBlkDevFRHostId, ULongToString(value));
}

namespace {

// Number reads: value changes only when the file was read.
template <typename T, typename Convert>
int ReadNumber(LumoraLinuxStorageManager& manager, const std::string& mountPath,
               const std::string& blkDev, const std::string& key, T& value, Convert convert) {
  // The text goes into a local first, so a failed read returns before value is touched.
  std::string text;
  int rc = manager.ExtractBlkDevConfigParam(mountPath, blkDev, key, text);
  if (rc != 0) return rc;
  // The cast lets one template serve uint32_t, uint64_t and BlkDevType; T comes from the type of
  // the caller's variable.
  value = static_cast<T>(convert(text));
  return 0;
}

}  // namespace

// The string reads hand the caller's variable straight to ExtractBlkDevConfigParam, so they lack
// ReadNumber's promise to leave it alone on failure.
int LumoraLinuxStorageManager::ReadBlkDevMagicStr(std::string mountPath, std::string blkDev,
                                                  std::string& value) {
  return ExtractBlkDevConfigParam(mountPath, blkDev, sBlkDevMagicStr, value);
}
// StringToUInt is passed by its bare name, which works only while it is a static member;
// ReadNumber calls it without an object.
int LumoraLinuxStorageManager::ReadBlkDevVersion(std::string mountPath, std::string blkDev,
                                                 uint32_t& value) {
  return ReadNumber(*this, mountPath, blkDev, sBlkDevVersion, value, StringToUInt);
}
int LumoraLinuxStorageManager::ReadBlkDevName(std::string mountPath, std::string blkDev,
                                              std::string& value) {
  return ExtractBlkDevConfigParam(mountPath, blkDev, sBlkDevName, value);
}
// Reverses SaveBlkDevType: the decimal text becomes a uint32_t, then the enumerator with that
// number.
int LumoraLinuxStorageManager::ReadBlkDevType(std::string mountPath, std::string blkDev,
                                              BlkDevType& value) {
  return ReadNumber(*this, mountPath, blkDev, sBlkDevType, value, StringToUInt);
}
int LumoraLinuxStorageManager::ReadBlkDevMountPath(std::string mountPath, std::string blkDev,
                                                   std::string& value) {
  return ExtractBlkDevConfigParam(mountPath, blkDev, sBlkDevMountPath, value);
}
int LumoraLinuxStorageManager::ReadBlkDevBiosSerialNumber(std::string mountPath, std::string blkDev,
                                                          std::string& value) {
  return ExtractBlkDevConfigParam(mountPath, blkDev, sBlkDevBiosSerial, value);
}
int LumoraLinuxStorageManager::ReadBlkDevDiskLibraryName(std::string mountPath, std::string blkDev,
                                                         std::string& value) {
  return ExtractBlkDevConfigParam(mountPath, blkDev, sBlkDevDiskLibrary, value);
}
// Needs StringToULong to match the 64-bit save; StringToUInt would lose the upper half of the
// value.
int LumoraLinuxStorageManager::ReadBlkDevDiskLibraryType(std::string mountPath, std::string blkDev,
                                                         uint64_t& value) {
  return ReadNumber(*this, mountPath, blkDev, sBlkDevDiskLibraryType, value, StringToULong);
}
int LumoraLinuxStorageManager::ReadBlkDevDiskLibraryId(std::string mountPath, std::string blkDev,
                                                       uint64_t& value) {
  return ReadNumber(*this, mountPath, blkDev, sBlkDevDiskLibraryId, value, StringToULong);
}
int LumoraLinuxStorageManager::ReadBlkDevDeviceId(std::string mountPath, std::string blkDev,
                                                  uint64_t& value) {
  return ReadNumber(*this, mountPath, blkDev, sBlkDevDeviceId, value, StringToULong);
}
int LumoraLinuxStorageManager::ReadBlkDevDeviceControllerId(std::string mountPath,
                                                            std::string blkDev, uint64_t& value) {
  return ReadNumber(*this, mountPath, blkDev, sBlkDevDeviceControllerId, value, StringToULong);
}
int LumoraLinuxStorageManager::ReadBlkDevZellandId(std::string mountPath, std::string blkDev,
                                                   uint64_t& value) {
  return ReadNumber(*this, mountPath, blkDev, sBlkDevZellandId, value, StringToULong);
}
int LumoraLinuxStorageManager::ReadBlkDevVantorName(std::string mountPath, std::string blkDev,
                                                    std::string& value) {
  return ExtractBlkDevConfigParam(mountPath, blkDev, sBlkDevVantorName, value);
}
int LumoraLinuxStorageManager::ReadBlkDevFerrandHostId(std::string mountPath, std::string blkDev,
                                                       uint64_t& value) {
  return ReadNumber(*this, mountPath, blkDev, sBlkDevFRHostId, value, StringToULong);
}

// Does not return: it logs which field failed and then throws by way of PushAndThrow. The error
// record gets the device name but not the field, which appears in the log alone.
void LumoraLinuxStorageManager::FailedToDumpBlkDevInfo(const char* caller, std::string blkDev,
                                                       std::string what) {
  m_Log.DebugLvl(caller, 0, "Failed to save %s for [%s]", what.c_str(), blkDev.c_str());
  // __LINE__ names this call and not the failed save, so the text in the log is what identifies
  // the step.
  pbba::detail::PushAndThrow(m_Error, PBBA_SAVE_BLKDEV_INFO_FAILED, blkDev, caller, __FILE__,
                             __LINE__);
}

int LumoraLinuxStorageManager::DumpBlkDevInfo(BlkDevInfo& info) {
  static const char kFn[] = "LumoraLinuxStorageManager::DumpBlkDevInfo";
  const std::string m = info.getMountPath();
  const std::string d = info.getBlkDevName();
  StampDirScope stampDir(*this, m);
  // Field order of the dump; the library id goes before the library type.
  if (SaveBlkDevMagicStr(m, d, info.getMagicStr()) != 0)
    FailedToDumpBlkDevInfo(kFn, d, "magic string");
  if (SaveBlkDevVersion(m, d, info.getVersion()) != 0) FailedToDumpBlkDevInfo(kFn, d, "version");
  if (SaveBlkDevName(m, d, d) != 0) FailedToDumpBlkDevInfo(kFn, d, "block device name");
  if (SaveBlkDevType(m, d, info.getBlkDevType()) != 0)
    FailedToDumpBlkDevInfo(kFn, d, "block device type");
  if (SaveBlkDevMountPath(m, d, m) != 0) FailedToDumpBlkDevInfo(kFn, d, "block device mount path");
  if (SaveBlkDevBiosSerialNumber(m, d, info.getBiosSerialNum()) != 0)
    FailedToDumpBlkDevInfo(kFn, d, "bios serial number");
  if (SaveBlkDevDiskLibraryName(m, d, info.getDiskLibrary()) != 0)
    FailedToDumpBlkDevInfo(kFn, d, "disk library");
  if (SaveBlkDevDiskLibraryId(m, d, info.getLibraryId()) != 0)
    FailedToDumpBlkDevInfo(kFn, d, "disk library id");
  if (SaveBlkDevDiskLibraryType(m, d, info.getLibraryType()) != 0)
    FailedToDumpBlkDevInfo(kFn, d, "disk library type");
  if (SaveBlkDevDeviceId(m, d, info.getDeviceId()) != 0)
    FailedToDumpBlkDevInfo(kFn, d, "device id");
  if (SaveBlkDevDeviceControllerId(m, d, info.getDeviceControllerId()) != 0)
    FailedToDumpBlkDevInfo(kFn, d, "device controller id");
  if (SaveBlkDevZellandId(m, d, info.getZellandId()) != 0)
    FailedToDumpBlkDevInfo(kFn, d, "zelland id");
  if (SaveBlkDevVantorName(m, d, info.getVantorName()) != 0)
    FailedToDumpBlkDevInfo(kFn, d, "Vantor name");
  if (SaveBlkDevFerrandHostId(m, d, info.getFRHostId()) != 0)
    FailedToDumpBlkDevInfo(kFn, d, "FRHostId");
  {
    // The first stamp of a map's file system records how many paths it
    // has: the count its health is measured against later. A file system
    // stamped again (another appliance's, or an unreadable stamp) keeps the
    // count it has, so a map that lost a path does not take that as its
    // baseline.
    const std::string map = pbba::DeviceMapperName(d);
    const size_t paths = map.empty() ? 0 : pbba::MapMembersOf(map).size();
    pbba::detail::StampDir dir;
    std::string recorded;
    if (paths > 0 && !(dir.Open(m, pbba::detail::kMapRecordDir, true) &&
                       (dir.Read(pbba::detail::kMapPathsKey, recorded) == 0 ||
                        dir.Write(pbba::detail::kMapPathsKey, std::to_string(paths)) == 0))) {
      m_Log.DebugLvl(kFn, 0, "Failed to record the %zu paths of [%s]", paths, d.c_str());
    }
  }
  m_Log.DebugLvl(kFn, 0, "Succesfully dumped information about block device [%s] @ [%s]", d.c_str(),
                 m.c_str());
  return 0;
}

int LumoraLinuxStorageManager::ReadBlkDevInfo(std::string blkDev, std::string mountPath,
                                              BlkDevInfo& info) {
  static const char kFn[] = "LumoraLinuxStorageManager::ReadBlkDevInfo";
  StampDirScope stampDir(*this, mountPath);
  CfgFileInterface store(mountPath, kDirMode);
  const char* m = mountPath.c_str();
  const char* d = blkDev.c_str();
  // A field whose file cannot be read is set to empty, 0 or (for the role)
  // BLKDEV_TYPE_INVALID, never to a value left over from another field or to
  // the record's defaults, so a partial stamp cannot pass for a whole one.
  auto readString = [&](auto read, const char* what) {
    std::string value;
    if ((this->*read)(mountPath, blkDev, value) != 0) {
      m_Log.DebugLvl(kFn, 0, "MountPath [%s] BlkDev [%s] failed to extract %s", m, d, what);
      value.clear();
    }
    return value;
  };
  auto readULong = [&](auto read, const char* what) {
    uint64_t value = 0;
    if ((this->*read)(mountPath, blkDev, value) != 0) {
      m_Log.DebugLvl(kFn, 0, "MountPath [%s] BlkDev [%s] failed to extract %s", m, d, what);
      value = 0;
    }
    return value;
  };
  info.setMagicStr(readString(&LumoraLinuxStorageManager::ReadBlkDevMagicStr, "magic string"));
  uint32_t version = 0;
  if (ReadBlkDevVersion(mountPath, blkDev, version) != 0) {
    m_Log.DebugLvl(kFn, 0, "MountPath [%s] BlkDev [%s] failed to extract %s", m, d, "version");
    version = 0;
  }
  info.setVersion(version);
  info.setBlkDevName(readString(&LumoraLinuxStorageManager::ReadBlkDevName, "block device name"));
  BlkDevType type = BLKDEV_TYPE_INVALID;
  if (ReadBlkDevType(mountPath, blkDev, type) != 0) {
    m_Log.DebugLvl(kFn, 0, "MountPath [%s] BlkDev [%s] failed to extract %s", m, d,
                   "block device type");
    type = BLKDEV_TYPE_INVALID;
  }
  info.setBlkDevType(type);
  info.setMountPath(readString(&LumoraLinuxStorageManager::ReadBlkDevMountPath, "mount path name"));
  info.setBiosSerialNum(
      readString(&LumoraLinuxStorageManager::ReadBlkDevBiosSerialNumber, "bios serial number"));
  info.setDiskLibrary(
      readString(&LumoraLinuxStorageManager::ReadBlkDevDiskLibraryName, "disk library name"));
  info.setLibraryType(
      readULong(&LumoraLinuxStorageManager::ReadBlkDevDiskLibraryType, "disk library type"));
  info.setLibraryId(
      readULong(&LumoraLinuxStorageManager::ReadBlkDevDiskLibraryId, "disk library id"));
  info.setDeviceId(readULong(&LumoraLinuxStorageManager::ReadBlkDevDeviceId, "disk device id"));
  info.setDeviceControllerId(readULong(&LumoraLinuxStorageManager::ReadBlkDevDeviceControllerId,
                                       "disk devicecontroller id"));
  info.setZellandId(readULong(&LumoraLinuxStorageManager::ReadBlkDevZellandId, "zelland id"));
  info.setVantorName(readString(&LumoraLinuxStorageManager::ReadBlkDevVantorName, "vantor name"));
  info.setFRHostId(
      readULong(&LumoraLinuxStorageManager::ReadBlkDevFerrandHostId, "ferrand host id"));
  return 0;
}
