/*
 * Compares the current storage configuration with the last known one and creates the media
 * interface for the Lumora Linux type. Initialize dumps the current state, reads the last known
 * one and writes their delta, from which the new disks and volumes are later read by name. A
 * second manager can be built from an existing one to use its discovery, in which case Initialize
 * leaves the snapshot and the delta alone. Failures are kept in m_Error, and those that stop the
 * start-up are also thrown.
 */
#include "pbba/manager/StorageManager.h"

#include <new>

#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/media/LumoraLinuxMMInterface.h>
#include <pbba/media/MMInterface.h>

#include "foundation/PushAndThrow.h"

// These are file names inside the delta directory, used by GetNewDisks and GetNewVolumes.
const std::string sNewDisks = "new_disks";
const std::string sNewVolumes = "new_volumes";

namespace {
constexpr uint32_t kDirMode = 0755;
// BlkDevInfo starts its own m_ulZellandId with the same value, so a change here has to be made
// there as well.
constexpr uint64_t kZellandId = 2;
}  // namespace

// The explorers are built from the member strings, and members are initialized in declaration
// order, so the directory strings must stay declared before the explorers.
StorageManager::StorageManager(const std::string& currentCfgDir, const std::string& lastKnownCfgDir,
                               const std::string& deltaCfgDir, const std::string& errorInfoDir,
                               StorageManagerType type)
    : m_sCurrentCfgDir(currentCfgDir),
      m_sLastKnownCfgDir(lastKnownCfgDir),
      m_sDeltaCfgDir(deltaCfgDir),
      m_CurrentExplorer(m_sCurrentCfgDir, kDirMode),
      m_LastKnownExplorer(m_sLastKnownCfgDir, kDirMode),
      m_eType(type),
      m_ulZellandId(kZellandId),
      m_Error(errorInfoDir, kDirMode),
      m_Log(nullptr) {
  SetUpLog(errorInfoDir);
}

void StorageManager::SetUpLog(const std::string& errorInfoDir) {
  // Both constructors call this function, so the log lines carry the constructor's name.
  static const char kFn[] = "StorageManager::StorageManager";
  m_Log.initialize(&m_LogFile, EvDebug::getLogId(sLogFileName), 0, false, "");
  m_Log.setLogFileSize(10);
  m_Log.setMaxVersion(10);
  m_Log.DebugLvl(kFn, 0, "Current storage configuration dir     [%s]", m_sCurrentCfgDir.c_str());
  m_Log.DebugLvl(kFn, 0, "Last known storage configuration dir  [%s]", m_sLastKnownCfgDir.c_str());
  m_Log.DebugLvl(kFn, 0, "Delta storage configuration dir       [%s]", m_sDeltaCfgDir.c_str());
  m_Log.DebugLvl(kFn, 0, "Error info dir                        [%s]", errorInfoDir.c_str());
  m_Log.DebugLvl(kFn, 0, "Storage manager type                  [%#x]",
                 static_cast<uint32_t>(m_eType));
}

// Takes over the directories, the type and m_pLive of the other manager and tells its own
// explorers not to discover. The error record and the log are its own, so failures here do not
// show up in the other manager.
StorageManager::StorageManager(StorageManager& discovered, const std::string& errorInfoDir)
    : m_sCurrentCfgDir(discovered.m_sCurrentCfgDir),
      m_sLastKnownCfgDir(discovered.m_sLastKnownCfgDir),
      m_sDeltaCfgDir(discovered.m_sDeltaCfgDir),
      m_CurrentExplorer(m_sCurrentCfgDir, kDirMode, pbba::NoDiscovery()),
      m_LastKnownExplorer(m_sLastKnownCfgDir, kDirMode, pbba::NoDiscovery()),
      m_pLive(discovered.m_pLive),
      m_eType(discovered.m_eType),
      m_ulZellandId(kZellandId),
      m_Error(errorInfoDir, kDirMode),
      m_Log(nullptr),
      m_bSharesDiscovery(true) {
  SetUpLog(errorInfoDir);
}

pbba::OperationMemo::~OperationMemo() = default;

StorageManager::~StorageManager() {
  // The interface goes first; the members follow in reverse declaration order.
  m_pMMInterface.reset();
}

// The three steps depend on each other: the comparison needs the last known state to have been
// read first. Returns 0 on success; a failed dump, delta or allocation is thrown.
uint32_t StorageManager::Initialize(std::string instance, std::string nodeName,
                                    std::string errorPath) {
  static const char kFn[] = "StorageManager::Initialize";
  // A manager sharing another's discovery leaves its snapshot and delta as
  // they are.
  if (!m_bSharesDiscovery) {
    if (m_CurrentExplorer.DumpParams() != 0) {
      m_Log.DebugLvl(kFn, 0, "Failed to dump current storage configuration");
      pbba::detail::PushAndThrow(m_Error, PBBA_DUMP_CONFIG_FAILED, m_sCurrentCfgDir, kFn, __FILE__,
                                 __LINE__);
    }
    m_Log.DebugLvl(kFn, 0, "Successfully dumped current storage configuration");

    if (m_LastKnownExplorer.ExtractParams() != 0) {
      // This failure is recorded but does not stop the start-up. Compare then works with whatever
      // m_LastKnownExplorer holds, and GetLastError can have an entry although Initialize returned
      // 0.
      m_Error.PushError(PBBA_PARSE_CONFIG_FAILED, m_sLastKnownCfgDir);
      m_Log.DebugLvl(kFn, 0, "Failed to parse last known storage configuration");
    } else {
      m_Log.DebugLvl(kFn, 0, "Successfully parsed last known storage configuration");
    }

    // The delta lists decide which devices are new; lists that could not be
    // written stop the start-up as an unwritable snapshot does.
    if (m_CurrentExplorer.Compare(m_LastKnownExplorer, m_sDeltaCfgDir, kDirMode) != 0) {
      m_Log.DebugLvl(kFn, 0, "Failed to write storage configuration delta");
      pbba::detail::PushAndThrow(m_Error, PBBA_DUMP_CONFIG_FAILED, m_sDeltaCfgDir, kFn, __FILE__,
                                 __LINE__);
    }
  }

  // For other types the work ends here, and m_pMMInterface is left as it was.
  if (m_eType != STORAGE_TYPE_LUMORA_LINUX) return 0;

  m_Log.DebugLvl(kFn, 0, "Instantiating Lumora Linux MMInterface");
  MMInterface* created = nullptr;
  try {
    // A throwing constructor releases the memory itself and the previous
    // interface stays in place.
    created = new LumoraLinuxMMInterface(instance, nodeName, errorPath, kDirMode);
  } catch (const std::bad_alloc&) {
    m_Log.DebugLvl(kFn, 0, "Failed to allocate Lumora Linux MMInterface");
    pbba::detail::PushAndThrow(m_Error, PBBA_MEMORY_ALLOCATION_FAILED, "LumoraLinuxMMInterface",
                               kFn, __FILE__, __LINE__);
  }
  // A second Initialize replaces the interface; the old one is released.
  m_pMMInterface.reset(created);
  return 0;
}

// Drops the interface before the manager itself goes. Calling it twice does no harm, and a later
// Initialize can create a new one.
void StorageManager::ReleaseMediaInterface() { m_pMMInterface.reset(); }

int StorageManager::GetNewDrives(std::list<std::string>& list, std::string fileName) {
  CfgFileInterface store(m_sDeltaCfgDir, kDirMode);
  // Cleared first, so names from an earlier call do not stay in the caller's list.
  list.clear();
  store.ReadFromFile(fileName, list);
  return 0;
}

// Reads the delta on disk, so it reflects the last comparison written there; call it after
// Initialize to get the current one.
int StorageManager::GetNewDisks(std::list<std::string>& list) {
  return GetNewDrives(list, sNewDisks);
}

int StorageManager::GetNewVolumes(std::list<std::string>& list) {
  return GetNewDrives(list, sNewVolumes);
}

// The text can include failures that did not throw, such as an unreadable last known
// configuration.
std::string StorageManager::GetLastError() { return m_Error.ToString(); }

// The answer comes from m_pLive, which a manager built from another one has in common with it, so
// no new discovery is needed.
bool StorageManager::IsSSDDisk(std::string& disk) { return m_pLive->IsSSDDisk(disk); }

bool StorageManager::IsPartOfVolume(std::string& disk) { return m_pLive->IsPartOfVolume(disk); }

uint64_t StorageManager::getZellandId() { return m_ulZellandId; }
