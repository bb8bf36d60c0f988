// BlkDevInfo: the in-memory form of a block device stamp.
//
// The appliance writes this identity onto every block device it provisions
// and checks it again when it meets the device later. A record is filled by
// the provisioning flow from the live appliance, written to and read from the
// stamp directory by the platform implementation, and validated by the
// recognition flow. A record lives on its user's stack for one operation and
// is never copied. None of the setters checks its value.
#ifndef PBBA_MANAGER_BLKDEVINFO_H_
#define PBBA_MANAGER_BLKDEVINFO_H_

#include <cstdint>
#include <string>

#include <pbba/export.h>
#include <pbba/platform/EvDebug.h>

// Role of a block device. Only 1 and 2 are valid roles: a stamp carrying any
// other value fails validation.
namespace pbba {
// The magic string of every stamp the library writes and accepts.
inline constexpr char kBlkDevMagic[] = "ZNRKPBBABLKDEV";
}  // namespace pbba

enum BlkDevType : uint32_t {
  BLKDEV_TYPE_DDB = 1,        // deduplication database device
  BLKDEV_TYPE_DATAPATH = 2,   // backup data device
  BLKDEV_TYPE_INVALID = 255,  // role not set (fresh record)
};

class PBBA_EXPORT BlkDevInfo {
 public:
  // Magic "ZNRKPBBABLKDEV", version 1, role 255, Zelland id 2; every other
  // string empty and every other number 0. Sets up the record's own log under
  // the shared log name.
  BlkDevInfo();
  ~BlkDevInfo();
  BlkDevInfo(const BlkDevInfo&) = delete;
  BlkDevInfo& operator=(const BlkDevInfo&) = delete;

  void setMagicStr(std::string magicStr);
  std::string getMagicStr();
  void setVersion(uint32_t version);
  uint32_t getVersion();
  void setBlkDevName(std::string blkDevName);
  std::string getBlkDevName();
  void setBlkDevType(BlkDevType type);
  BlkDevType getBlkDevType();
  void setMountPath(std::string mountPath);
  std::string getMountPath();
  void setBiosSerialNum(std::string biosSerialNum);
  std::string getBiosSerialNum();
  void setDiskLibrary(std::string diskLibrary);
  std::string getDiskLibrary();
  void setLibraryId(uint64_t libraryId);
  uint64_t getLibraryId();
  void setLibraryType(uint64_t libraryType);
  uint64_t getLibraryType();
  void setDeviceControllerId(uint64_t deviceControllerId);
  uint64_t getDeviceControllerId();
  void setDeviceId(uint64_t deviceId);
  uint64_t getDeviceId();
  void setZellandId(uint64_t zellandId);
  uint64_t getZellandId();
  void setVantorName(std::string vantorName);
  std::string getVantorName();
  void setFRHostId(uint64_t frHostId);
  uint64_t getFRHostId();

  // Writes fourteen level-0 lines, one per field in field order, under the
  // caller's function name. Ids print in the alternate hexadecimal form, so 0
  // prints as a bare 0.
  void LogInfo(const char* function);

 private:
  std::string m_sMagicStr;
  uint32_t m_uiVersion;
  std::string m_sBlkDevName;
  BlkDevType m_eBlkDevType;
  std::string m_sMountPath;
  std::string m_sBiosSerialNum;
  std::string m_sDiskLibrary;
  uint64_t m_ulLibraryId;
  uint64_t m_ulLibraryType;
  uint64_t m_ulDeviceControllerId;
  uint64_t m_ulDeviceId;
  uint64_t m_ulZellandId;
  std::string m_sVantorName;
  uint64_t m_ulFRHostId;
  EvDebug m_Log;
  EvDebugFileInstance m_LogFile;
};

#endif  // PBBA_MANAGER_BLKDEVINFO_H_
