#include "pbba/media/LumoraLinuxMMInterface.h"

#include <mutex>
#include <string>

#include <pbba/platform/RegistryKeys.h>
#include <pbba/platform/ZnException.h>

#include "foundation/PushAndThrow.h"

const std::string sLumoraDiskLibraryPrefix = "LumoraDiskLibrary";
std::string sPBBADiskLibPrefix;

namespace {

std::mutex g_PrefixMutex;  // guards sPBBADiskLibPrefix

// The registry's prefix, or the built-in one without a non-empty value.
std::string ConfiguredPrefix() {
  return pbba::RegistrySetting("Ferrand", "sLumoraDiskLibraryPrefix");
}

}  // namespace

std::string pbba::DiskLibraryNameOf(const std::string& nodeName) {
  std::string prefix;
  {
    std::lock_guard<std::mutex> lock(g_PrefixMutex);
    prefix = sPBBADiskLibPrefix;
  }
  if (prefix.empty()) prefix = ConfiguredPrefix();
  return prefix + "_" + nodeName;
}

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
  std::string prefix;
  {
    // Interfaces on several threads derive their names at once; one reads
    // the registry, the others wait for its answer.
    std::lock_guard<std::mutex> lock(g_PrefixMutex);
    if (sPBBADiskLibPrefix.empty()) {
      sPBBADiskLibPrefix = ConfiguredPrefix();
      m_Log.DebugLvl("LumoraLinuxMMInterface::GetDiskLibraryName", 0,
                     "Will use the prefix [%s] for creating disk library",
                     sPBBADiskLibPrefix.c_str());
    }
    prefix = sPBBADiskLibPrefix;
  }
  return prefix + "_" + m_sNodeName;
}
