/*
 * Holds the values that describe one block device, with a getter and a setter for each, and can
 * write them all to the log. The object starts with a fixed magic string and version, an invalid
 * device type and empty names, and the caller fills in the rest. It does no file or device access
 * for these values; only LogInfo passes them on.
 */
#include "pbba/manager/BlkDevInfo.h"

#include <pbba/foundation/CfgFileInterface.h>

// Strings not listed here start empty. The type stays BLKDEV_TYPE_INVALID until setBlkDevType is
// called, so an object that was never filled in can be told from a real one.
BlkDevInfo::BlkDevInfo()
    : m_sMagicStr(pbba::kBlkDevMagic),
      m_uiVersion(1),
      m_eBlkDevType(BLKDEV_TYPE_INVALID),
      m_ulLibraryId(0),
      m_ulLibraryType(0),
      m_ulDeviceControllerId(0),
      m_ulDeviceId(0),
      m_ulZellandId(2),
      m_ulFRHostId(0),
      m_Log(nullptr) {
  // m_Log is built with a null pointer and gets its log file only here, so this call has to come
  // before anything is logged.
  m_Log.initialize(&m_LogFile, EvDebug::getLogId(sLogFileName), 0, false, "");
  m_Log.setLogFileSize(10);
  m_Log.setMaxVersion(10);
}

BlkDevInfo::~BlkDevInfo() = default;

// The string setters take their argument by value and move it into the member, so a temporary is
// not copied. The getters return copies, which stay valid when the object changes later. Values
// are stored as given, without a check.
void BlkDevInfo::setMagicStr(std::string magicStr) { m_sMagicStr = std::move(magicStr); }
std::string BlkDevInfo::getMagicStr() { return m_sMagicStr; }
void BlkDevInfo::setVersion(uint32_t version) { m_uiVersion = version; }
uint32_t BlkDevInfo::getVersion() { return m_uiVersion; }
void BlkDevInfo::setBlkDevName(std::string blkDevName) { m_sBlkDevName = std::move(blkDevName); }
std::string BlkDevInfo::getBlkDevName() { return m_sBlkDevName; }
void BlkDevInfo::setBlkDevType(BlkDevType type) { m_eBlkDevType = type; }
BlkDevType BlkDevInfo::getBlkDevType() { return m_eBlkDevType; }
void BlkDevInfo::setMountPath(std::string mountPath) { m_sMountPath = std::move(mountPath); }
std::string BlkDevInfo::getMountPath() { return m_sMountPath; }
void BlkDevInfo::setBiosSerialNum(std::string biosSerialNum) {
  m_sBiosSerialNum = std::move(biosSerialNum);
}
std::string BlkDevInfo::getBiosSerialNum() { return m_sBiosSerialNum; }
void BlkDevInfo::setDiskLibrary(std::string diskLibrary) {
  m_sDiskLibrary = std::move(diskLibrary);
}
std::string BlkDevInfo::getDiskLibrary() { return m_sDiskLibrary; }
void BlkDevInfo::setLibraryId(uint64_t libraryId) { m_ulLibraryId = libraryId; }
uint64_t BlkDevInfo::getLibraryId() { return m_ulLibraryId; }
void BlkDevInfo::setLibraryType(uint64_t libraryType) { m_ulLibraryType = libraryType; }
uint64_t BlkDevInfo::getLibraryType() { return m_ulLibraryType; }
void BlkDevInfo::setDeviceControllerId(uint64_t deviceControllerId) {
  m_ulDeviceControllerId = deviceControllerId;
}
uint64_t BlkDevInfo::getDeviceControllerId() { return m_ulDeviceControllerId; }
void BlkDevInfo::setDeviceId(uint64_t deviceId) { m_ulDeviceId = deviceId; }
uint64_t BlkDevInfo::getDeviceId() { return m_ulDeviceId; }
void BlkDevInfo::setZellandId(uint64_t zellandId) { m_ulZellandId = zellandId; }
uint64_t BlkDevInfo::getZellandId() { return m_ulZellandId; }
void BlkDevInfo::setVantorName(std::string vantorName) { m_sVantorName = std::move(vantorName); }
std::string BlkDevInfo::getVantorName() { return m_sVantorName; }
void BlkDevInfo::setFRHostId(uint64_t frHostId) { m_ulFRHostId = frHostId; }
uint64_t BlkDevInfo::getFRHostId() { return m_ulFRHostId; }

// The caller passes its own function name, so the log lines show where in the program the values
// were dumped.
void BlkDevInfo::LogInfo(const char* function) {
  m_Log.DebugLvl(function, 0, "Magic String [%s]", m_sMagicStr.c_str());
  m_Log.DebugLvl(function, 0, "Version [%u]", m_uiVersion);
  m_Log.DebugLvl(function, 0, "BlkDev [%s]", m_sBlkDevName.c_str());
  // The enum is cast so that the argument matches %u, whatever its underlying type is.
  m_Log.DebugLvl(function, 0, "BlkDev Type [%u]", static_cast<uint32_t>(m_eBlkDevType));
  m_Log.DebugLvl(function, 0, "Mount Path [%s]", m_sMountPath.c_str());
  m_Log.DebugLvl(function, 0, "BIOS Serial Number [%s]", m_sBiosSerialNum.c_str());
  m_Log.DebugLvl(function, 0, "Disk Library [%s]", m_sDiskLibrary.c_str());
  // %#lx expects an unsigned long, which is 64 bits wide on 64-bit Linux. Values are printed in
  // hex with a prefix, so 2 becomes 0x2, while zero is printed as a plain 0.
  m_Log.DebugLvl(function, 0, "Library ID [%#lx]", m_ulLibraryId);
  m_Log.DebugLvl(function, 0, "Library Type [%#lx]", m_ulLibraryType);
  m_Log.DebugLvl(function, 0, "Device Controller ID [%#lx]", m_ulDeviceControllerId);
  m_Log.DebugLvl(function, 0, "Device ID [%#lx]", m_ulDeviceId);
  m_Log.DebugLvl(function, 0, "Zelland ID [%#lx]", m_ulZellandId);
  m_Log.DebugLvl(function, 0, "Vantor Name [%s]", m_sVantorName.c_str());
  m_Log.DebugLvl(function, 0, "Ferrand Host Id [%#lx]", m_ulFRHostId);
}
