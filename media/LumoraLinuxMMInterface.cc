#include "pbba/media/LumoraLinuxMMInterface.h"

#include <string>

#include <pbba/platform/ZNPlatformInfo.h>
#include <pbba/platform/ZnException.h>

#include "foundation/PushAndThrow.h"

const std::string sLumoraDiskLibraryPrefix = "LumoraDiskLibrary";
std::string sPBBADiskLibPrefix;

LumoraLinuxMMInterface::LumoraLinuxMMInterface(const std::string& instance,
                                               const std::string& nodeName,
                                               const std::string& errorPath, uint32_t mode)
    : MMInterface(instance, nodeName, errorPath, mode) {
  if (nodeName.empty()) {
    m_Error.PushError(PBBA_NODE_NAME_INVALID, "Lumora Linux MMInterface");
    m_bReady = false;
  } else {
    m_sNodeName = nodeName;
  }
}

std::string LumoraLinuxMMInterface::getDiskLibraryName() {
  if (!m_bReady) {
    pbba::detail::ThrowRecord(m_Error, "LumoraLinuxMMInterface::GetDiskLibraryName", __FILE__,
                              __LINE__);
  }
  if (sPBBADiskLibPrefix.empty()) {
    std::string value;
    ZNPlatformInfo registry;
    if (registry.getString("Ferrand", "sLumoraDiskLibraryPrefix", &value) != 0 && !value.empty()) {
      sPBBADiskLibPrefix = value;
    } else {
      sPBBADiskLibPrefix = sLumoraDiskLibraryPrefix;
    }
    m_Log.DebugLvl("LumoraLinuxMMInterface::GetDiskLibraryName", 0,
                   "Will use the prefix [%s] for creating disk library",
                   sPBBADiskLibPrefix.c_str());
  }
  return sPBBADiskLibPrefix + "_" + m_sNodeName;
}
