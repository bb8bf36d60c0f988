#include "pbba/media/MMInterface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>

#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/platform/ZnException.h>

#include "foundation/PushAndThrow.h"

namespace {

// The media configuration reports ids as signed 32-bit values; callers get
// them widened with their sign.
uint64_t Widen(int32_t id) { return static_cast<uint64_t>(static_cast<int64_t>(id)); }

// The reason of an entry for a failed media-configuration call: what it was
// about (an instance, a mount path; may be empty) and why it failed (the
// database locked, read-only, corrupt or missing), so that the record says
// why without the log.
std::string MediaReason(const std::string& what, const std::string& why) {
  if (why.empty()) return what;
  return what.empty() ? why : what + ": " + why;
}

bool IsDiskMountPath(const ZNFRCMountPath* path) {
  return path->GetMountPathType() == 4 || path->GetMountPathType() == 5;
}

}  // namespace

DiskDeviceInfo::DiskDeviceInfo() : m_ulDeviceId(0), m_ulDeviceControllerId(0) {}

MMInterface::MMInterface(const std::string& instance, const std::string& nodeName,
                         const std::string& errorPath, uint32_t mode)
    : m_sNodeName(nodeName),
      m_Error(errorPath, mode),
      m_bReady(false),
      m_Log(nullptr),
      m_ulLibraryId(0),
      m_ulLibraryType(0) {
  m_pMagLib = nullptr;
  m_MediaConfig.SetOwnerNode(nodeName);
  m_Log.initialize(&m_LogFile, EvDebug::getLogId(sLogFileName), 0, false, "");
  m_Log.setLogFileSize(10);
  m_Log.setMaxVersion(10);

  m_Log.DebugLvl("MMInterface::MMInterface", 0, "Instance  [%s]", instance.c_str());
  m_Log.DebugLvl("MMInterface::MMInterface", 0, "Node name [%s]", nodeName.c_str());
  m_Log.DebugLvl("MMInterface::MMInterface", 0, "ErrorPath [%s]", errorPath.c_str());
  m_Log.DebugLvl("MMInterface::MMInterface", 0, "Mode      [%#x]", mode);

  if (!instance.empty()) {
    m_bReady = m_MediaConfig.Initialize(instance);
    if (m_bReady) {
      m_Log.DebugLvl("MMInterface::MMInterface", 0, "Succesfully initialized instance");
    } else {
      m_Log.DebugLvl("MMInterface::MMInterface", 0, "Failed to initialize instance");
      m_Log.DebugLvl("MMInterface::MMInterface", 2, "Media configuration [%s]",
                     m_MediaConfig.GetLastErrorText().c_str());
      m_Error.PushError(PBBA_INIT_INSTANCE_FAILED,
                        MediaReason(instance, m_MediaConfig.GetLastErrorText()));
    }
  } else {
    m_bReady = true;
  }

  if (m_bReady) {
    if (!m_MediaConfig.TestConnectToOrvane()) {
      m_Error.PushError(PBBA_CONNECT_MEDIA_SERVICE_FAILED,
                        MediaReason("", m_MediaConfig.GetLastErrorText()));
      m_bReady = false;
      m_Log.DebugLvl("MMInterface::MMInterface", 0, "Failed to connect to Orvane service");
      m_Log.DebugLvl("MMInterface::MMInterface", 2, "Media configuration [%s]",
                     m_MediaConfig.GetLastErrorText().c_str());
    } else {
      m_Log.DebugLvl("MMInterface::MMInterface", 0, "Successfully connected to Orvane service");
      m_MediaConfig.ReadCurrentConfig(std::list<std::string>(), 1, false);
      // Another appliance's node is never written for, even where the
      // database would let this role.
      const std::string refusal = nodeName.empty() ? "" : m_MediaConfig.NodeRefusal(nodeName);
      if (!refusal.empty()) {
        m_Log.DebugLvl("MMInterface::MMInterface", 0, "Node [%s] refused: %s", nodeName.c_str(),
                       refusal.c_str());
        m_Error.PushError(PBBA_NODE_NAME_INVALID, refusal);
        m_bReady = false;
      }
    }
  }
}

MMInterface::~MMInterface() = default;

bool MMInterface::OpenRegistration() {
  if (m_bRegistering || !m_bReady) return false;
  m_bRegistering = true;
  m_pMagLibBefore = m_pMagLib;
  m_ulLibraryIdBefore = m_ulLibraryId;
  m_ulLibraryTypeBefore = m_ulLibraryType;
  // A write that cannot begin is reported by the registration's first
  // write, with the code of that step.
  // Registrations of one appliance wait for one another (one library
  // between them); other appliances' go on.
  m_MediaConfig.BeginWrite(m_sNodeName);
  return true;
}

bool MMInterface::CommitRegistration() {
  m_bRegistering = false;
  if (m_MediaConfig.CommitWrite()) return true;
  RestoreLibrary();
  return false;
}

void MMInterface::AbortRegistration() {
  if (!m_bRegistering) return;
  m_bRegistering = false;
  m_MediaConfig.RollbackWrite();
  RestoreLibrary();
}

void MMInterface::RestoreLibrary() {
  m_pMagLib = m_pMagLibBefore;
  m_ulLibraryId = m_ulLibraryIdBefore;
  m_ulLibraryType = m_ulLibraryTypeBefore;
}

pbba::MediaRegistration::MediaRegistration(MMInterface& mm)
    : m_Interface(mm), m_bOwner(mm.OpenRegistration()) {}

pbba::MediaRegistration::~MediaRegistration() {
  if (m_bOwner) m_Interface.AbortRegistration();
}

void MMInterface::ExtractPBBAParams() {
  try {
    if (m_sDiskLibraryName.empty()) m_sDiskLibraryName = getDiskLibraryName();
    m_Log.DebugLvl("MMInterface::ExtractPBBAParams", 0, "Disk Library Name [%s]",
                   m_sDiskLibraryName.c_str());
  } catch (const ZnException& e) {
    m_Log.DebugLvl("MMInterface::ExtractPBBAParams", 0, "Exception caught. Reason [%s]",
                   e.getMessage().c_str());
    m_Error.PushError(PBBA_INIT_APPLIANCE_FAILED, e.getMessage());
    m_bReady = false;
  }
}

bool MMInterface::PBBADiskLibraryExists() {
  uint64_t id = 0;
  return PBBADiskLibraryExists(getDiskLibraryName(), id);
}

bool MMInterface::PBBADiskLibraryExists(const std::string& name, uint64_t& id) {
  ExtractPBBAParams();
  if (!m_bReady)
    pbba::detail::ThrowRecord(m_Error, "MMInterface::PBBADiskLibraryExists", __FILE__, __LINE__);
  ZNFRCLinkedList<ZNFRCMagLib> libraries = m_MediaConfig.GetMagLibList();
  for (ZNFRCMagLib* lib = libraries.GetFirstNode(); lib; lib = libraries.GetNextNode()) {
    if (!lib->IsCreatedForDiskArray()) continue;
    if (lib->GetAliasName() != name) continue;
    id = Widen(lib->GetId());
    m_pMagLib = lib;
    m_ulLibraryId = Widen(lib->GetId());
    m_ulLibraryType = Widen(lib->GetMagLibType());
    m_Log.DebugLvl("MMInterface::PBBADiskLibraryExists", 0,
                   "Detected PBBA Disk Library [%s] ID [%#lx]", name.c_str(), id);
    return true;
  }
  return false;
}

bool MMInterface::CheckDiskAlreadyConfigured(const std::string& /*disk*/) {
  ExtractPBBAParams();
  if (!m_bReady)
    pbba::detail::ThrowRecord(m_Error, "MMInterface::CheckDiskAlreadyConfigured", __FILE__,
                              __LINE__);
  return false;
}

bool MMInterface::CheckVolumeAlreadyConfigured(const std::string& /*volume*/) {
  ExtractPBBAParams();
  if (!m_bReady)
    pbba::detail::ThrowRecord(m_Error, "MMInterface::CheckVolumeAlreadyConfigured", __FILE__,
                              __LINE__);
  return false;
}

int MMInterface::CreatePBBADiskLibrary(const std::string& dedupLocation) {
  ExtractPBBAParams();
  if (!m_bReady)
    pbba::detail::ThrowRecord(m_Error, "MMInterface::CreatePBBADiskLibrary", __FILE__, __LINE__);
  // The library and its alias are written together, or with the rest of
  // the registration that holds the write.
  pbba::MediaRegistration write(*this);
  try {
    std::unique_ptr<ZNFRCMagLib> lib(new ZNFRCMagLib());
    lib->SetMediaConfig(&m_MediaConfig);
    lib->SetAutoCreateStoragePolicy(true);
    lib->SetMagLibType(3);
    lib->SetIsCreatedForDiskArrayFlag(true);
    lib->SetLowWatermark(15);
    lib->SetDeDupLocation(dedupLocation);
    if (!lib->Commit(false)) {
      m_Log.DebugLvl("MMInterface::CreatePBBADiskLibrary", 0, "Media configuration [%s]",
                     m_MediaConfig.GetLastErrorText().c_str());
      m_Error.PushError(PBBA_CONFIGURE_DISK_LIBRARY_FAILED,
                        MediaReason("", m_MediaConfig.GetLastErrorText()));
      lib.reset();
      pbba::detail::ThrowRecord(m_Error, "MMInterface::CreatePBBADiskLibrary", __FILE__, __LINE__);
    }
    // The configuration owns a committed library.
    ZNFRCMagLib* committed = lib.release();
    committed->SetAliasName(m_sDiskLibraryName);
    m_pMagLib = committed;
    m_ulLibraryId = Widen(committed->GetId());
    m_ulLibraryType = Widen(committed->GetMagLibType());
    if (committed->GetAliasName() != m_sDiskLibraryName) {
      // Without its alias the library cannot be found again: the next run
      // would create another one. Report it like a failed commit.
      m_Log.DebugLvl("MMInterface::CreatePBBADiskLibrary", 0, "Media configuration [%s]",
                     m_MediaConfig.GetLastErrorText().c_str());
      m_Error.PushError(PBBA_CONFIGURE_DISK_LIBRARY_FAILED,
                        MediaReason("", m_MediaConfig.GetLastErrorText()));
      pbba::detail::ThrowRecord(m_Error, "MMInterface::CreatePBBADiskLibrary", __FILE__, __LINE__);
    }
    if (write.m_bOwner && !CommitRegistration()) {
      m_Log.DebugLvl("MMInterface::CreatePBBADiskLibrary", 0, "Media configuration [%s]",
                     m_MediaConfig.GetLastErrorText().c_str());
      m_Error.PushError(PBBA_CONFIGURE_DISK_LIBRARY_FAILED,
                        MediaReason("", m_MediaConfig.GetLastErrorText()));
      pbba::detail::ThrowRecord(m_Error, "MMInterface::CreatePBBADiskLibrary", __FILE__, __LINE__);
    }
    m_Log.DebugLvl("MMInterface::CreatePBBADiskLibrary", 0,
                   "Disk Library [%s] UID [%#lx] created succesfully", m_sDiskLibraryName.c_str(),
                   m_ulLibraryId);
    return 0;
  } catch (const std::bad_alloc&) {
    m_Error.PushError(PBBA_MEMORY_ALLOCATION_FAILED, "Failed to allocate ZNFRCMagLib");
    throw;
  }
}

bool MMInterface::IsMountPathPartOfDiskLibrary(const std::string& mountPath) {
  if (!m_pMagLib) return false;
  ZNFRCLinkedList<ZNFRCMountPath> paths = m_pMagLib->GetMountPathList();
  for (ZNFRCMountPath* path = paths.GetFirstNode(); path; path = paths.GetNextNode()) {
    if (!IsDiskMountPath(path) || path->GetName() != mountPath) continue;
    m_Log.DebugLvl("MMInterface::IsMountPathPartOfDiskLibrary", 0,
                   "Mount path [%s] is part of disk Library [%s]", mountPath.c_str(),
                   m_sDiskLibraryName.c_str());
    return true;
  }
  return false;
}

bool MMInterface::RemoveMountPathFromDiskLibrary(const std::string& mountPath) {
  if (!m_pMagLib) return true;
  ZNFRCLinkedList<ZNFRCMountPath> paths = m_pMagLib->GetMountPathList();
  for (ZNFRCMountPath* path = paths.GetFirstNode(); path; path = paths.GetNextNode()) {
    if (path->GetName() != mountPath) continue;
    m_Log.DebugLvl("MMInterface::RemoveMountPathFromDiskLibrary", 0,
                   "Will deconfigure Mount path [%s] from disk Library [%s]", mountPath.c_str(),
                   m_sDiskLibraryName.c_str());
    if (!path->Deconfigure(true)) {
      m_Log.DebugLvl("MMInterface::RemoveMountPathFromDiskLibrary", 0,
                     "Mount path [%s] deconfigure failed", mountPath.c_str());
      return false;
    }
    m_Log.DebugLvl("MMInterface::RemoveMountPathFromDiskLibrary", 0,
                   "Mount path [%s] deconfigure successful", mountPath.c_str());
  }
  return true;
}

ZNFRCDiskDevice* MMInterface::GetDiskDeviceForMountPath(const std::string& mountPath) {
  m_Log.DebugLvl("MMInterface::GetDiskDeviceForMountPath", 0,
                 "Will attempt to discover the disk device for mount path [%s]", mountPath.c_str());
  if (!m_pMagLib) return nullptr;
  ZNFRCLinkedList<ZNFRCMountPath> paths = m_pMagLib->GetMountPathList();
  ZNFRCMountPath* found = nullptr;
  for (ZNFRCMountPath* path = paths.GetFirstNode(); path; path = paths.GetNextNode()) {
    if (path->GetName() == mountPath) {
      found = path;
      break;
    }
  }
  if (!found) return nullptr;
  const uint64_t deviceId = Widen(found->GetForeignAgantId());
  m_Log.DebugLvl("MMInterface::GetDiskDeviceForMountPath", 0,
                 "Will attempt to discover the disk device corresponding to device id [%#lx]",
                 deviceId);
  ZNFRCDiskDevice* device =
      m_MediaConfig.FindDBNode<ZNFRCDiskDevice>(static_cast<int32_t>(deviceId));
  if (device) return device;
  m_Log.DebugLvl("MMInterface::GetDiskDeviceForMountPath", 0,
                 "Failed to find DiskDevice corresponding to device id [%#lx]", deviceId);
  char reason[32];
  std::snprintf(reason, sizeof(reason), "%#lx", deviceId);
  m_Error.PushError(PBBA_FIND_DISK_DEVICE_FAILED, reason);
  pbba::detail::ThrowRecord(m_Error, "MMInterface::GetDiskDeviceForMountPath", __FILE__, __LINE__);
}

int MMInterface::AddMountPathToPBBADiskLibrary(const std::string& mountPath) {
  static const char kFunction[] = "MMInterface::AddMountPathToPBBADiskLibrary";
  ExtractPBBAParams();
  if (!m_bReady) pbba::detail::ThrowRecord(m_Error, kFunction, __FILE__, __LINE__);
  if (!m_pMagLib) {
    m_Log.DebugLvl(kFunction, 0, "Maglib [%s] missing", m_sDiskLibraryName.c_str());
    m_Error.PushError(PBBA_INVALID_POINTER, "m_pMagLib");
    pbba::detail::ThrowRecord(m_Error, kFunction, __FILE__, __LINE__);
  }
  // Everything below is one write with the registration that holds it, or
  // one of its own; any failure rolls all of it back.
  pbba::MediaRegistration write(*this);
  if (!RemoveMountPathFromDiskLibrary(mountPath)) {
    m_Log.DebugLvl(kFunction, 0, "Failed to deconfigure Mount path [%s]", mountPath.c_str());
    m_Log.DebugLvl(kFunction, 2, "Media configuration [%s]",
                   m_MediaConfig.GetLastErrorText().c_str());
    m_Error.PushError(PBBA_DECONFIGURE_MOUNT_PATH_FAILED,
                      MediaReason(mountPath, m_MediaConfig.GetLastErrorText()));
    pbba::detail::ThrowRecord(m_Error, kFunction, __FILE__, __LINE__);
  }
  ZNFRCFerrand* node = m_MediaConfig.FindDBNode(m_sNodeName);
  if (!node) {
    m_Log.DebugLvl(kFunction, 0, "Failed to find ferrand node [%s]", m_sNodeName.c_str());
    m_Error.PushError(PBBA_EXTRACT_NODE_FAILED, m_sNodeName);
    pbba::detail::ThrowRecord(m_Error, kFunction, __FILE__, __LINE__);
  }

  ZNFRCDiskVolume* volume = nullptr;
  ZNFRCDiskDevice* device = nullptr;
  try {
    // Held here until the configuration takes them, so that running out of
    // memory half-way leaks nothing.
    std::unique_ptr<ZNFRCDiskVolume> newVolume(new ZNFRCDiskVolume(nullptr));
    std::unique_ptr<ZNFRCDiskDevice> newDevice(ZNFRCDiskDevice::GetNewNetworkSharingDiskObject(1));
    m_MediaConfig.AddDiskDevice(newDevice.get());
    device = newDevice.release();
    newVolume->SetFerrand(node);
    volume = newVolume.release();
    volume->SetDiskDevice(device, true);
    volume->SetVolume(mountPath);
    volume->SetDetected(true);
    if (!volume->Commit(false)) {
      m_Log.DebugLvl(kFunction, 0, "Failed to configure disk volume");
      m_Log.DebugLvl(kFunction, 2, "Media configuration [%s]",
                     m_MediaConfig.GetLastErrorText().c_str());
      m_Error.PushError(PBBA_CONFIGURE_BLKDEV_FAILED,
                        MediaReason(mountPath, m_MediaConfig.GetLastErrorText()));
      pbba::detail::ThrowRecord(m_Error, kFunction, __FILE__, __LINE__);
    }
    m_Log.DebugLvl(kFunction, 0, "Succesfully configured device controller with id [%#x]",
                   static_cast<unsigned>(volume->GetId()));
  } catch (const std::bad_alloc&) {
    m_Log.DebugLvl(kFunction, 0, "Failed to allocate ZNFRCDiskVolume");
    m_Error.PushError(PBBA_MEMORY_ALLOCATION_FAILED, "Failed to allocate ZNFRCDiskVolume");
    throw;
  }

  MountPathInfo info;
  std::memset(&info, 0, sizeof(info));
  info.m_iLibraryId = m_pMagLib->GetId();
  // A path that does not fit stays unterminated, and AddMountPath refuses
  // the record: it is never cut short.
  std::memcpy(info.m_szMountPath, mountPath.data(),
              std::min(mountPath.size(), sizeof(info.m_szMountPath)));
  info.m_iMaxWriters = 1000;
  info.m_iMaxStreams = 1000;
  info.m_iMountPathType = 4;
  info.m_iDeviceId = device->GetId();
  // The add itself or, inside a registration, its commit.
  if (!m_pMagLib->AddMountPath(info) || (m_bRegistering && !CommitRegistration())) {
    m_Log.DebugLvl(kFunction, 0, "Failed to add mount path [%s] to disk library [%s]",
                   mountPath.c_str(), m_sDiskLibraryName.c_str());
    m_Log.DebugLvl(kFunction, 2, "Media configuration [%s]",
                   m_MediaConfig.GetLastErrorText().c_str());
    m_Error.PushError(PBBA_ADD_MOUNT_PATH_FAILED,
                      MediaReason(mountPath, m_MediaConfig.GetLastErrorText()));
    pbba::detail::ThrowRecord(m_Error, kFunction, __FILE__, __LINE__);
  }
  m_Log.DebugLvl(
      kFunction, 0, "Succesfully added mount path [%s] Device Id [%#x] to disk library [%s]",
      mountPath.c_str(), static_cast<unsigned>(device->GetId()), m_sDiskLibraryName.c_str());
  DiskDeviceInfo ids;
  ids.setDeviceId(Widen(device->GetId()));
  ids.setDeviceControllerId(Widen(volume->GetId()));
  m_MountPathDevices[mountPath] = ids;
  return 0;
}

bool MMInterface::getDeviceId(const std::string& mountPath, uint64_t& id) {
  auto it = m_MountPathDevices.find(mountPath);
  if (it == m_MountPathDevices.end()) {
    m_Log.DebugLvl("MMInterface::getDeviceId", 0, "Failed to detect Dev ID for mount path [%s]",
                   mountPath.c_str());
    id = 0;
    return false;
  }
  id = it->second.getDeviceId();
  m_Log.DebugLvl("MMInterface::getDeviceId", 0,
                 "Succesfully detected Dev ID for mount path [%s] as [%#x]", mountPath.c_str(),
                 static_cast<unsigned>(id));
  return true;
}

bool MMInterface::getDeviceControllerId(const std::string& mountPath, uint64_t& id) {
  auto it = m_MountPathDevices.find(mountPath);
  if (it == m_MountPathDevices.end()) {
    m_Log.DebugLvl("MMInterface::getDeviceControllerId", 0,
                   "Failed to detect Device controller ID for mount path [%s]", mountPath.c_str());
    id = 0;
    return false;
  }
  id = it->second.getDeviceControllerId();
  m_Log.DebugLvl("MMInterface::getDeviceControllerId", 0,
                 "Succesfully detected Device controller ID for mount path [%s] as [%#x]",
                 mountPath.c_str(), static_cast<unsigned>(id));
  return true;
}

bool MMInterface::PBBADiskDeviceExists(uint64_t deviceId, const std::string& mountPath) {
  const std::string name = getDiskLibraryName();
  uint64_t libraryId = 0;
  if (!PBBADiskLibraryExists(name, libraryId)) {
    m_Log.DebugLvl("MMInterface::PBBADiskDeviceExists", 0,
                   "Mount path [%s] failed to find disk library [%s]", mountPath.c_str(),
                   name.c_str());
    return false;
  }
  ZNFRCLinkedList<ZNFRCMountPath> paths = m_pMagLib->GetMountPathList();
  for (ZNFRCMountPath* path = paths.GetFirstNode(); path; path = paths.GetNextNode()) {
    if (!IsDiskMountPath(path) || path->GetName() != mountPath) continue;
    const uint64_t actual = Widen(path->GetForeignAgantId());
    m_Log.DebugLvl("MMInterface::PBBADiskDeviceExists", 0,
                   "Mount path [%s] expected dev id [%#lx] actual dev id [%#lx]", mountPath.c_str(),
                   deviceId, actual);
    return actual == deviceId;
  }
  return false;
}

std::string MMInterface::getVantorName() {
  std::string name;
  if (m_MediaConfig.ReadServerName(&name)) return name;
  m_Log.DebugLvl("MMInterface::getVantorName", 0, "Failed to read the server name [%s]",
                 m_MediaConfig.GetLastErrorText().c_str());
  m_Error.PushError(PBBA_CONNECT_MEDIA_SERVICE_FAILED,
                    MediaReason("", m_MediaConfig.GetLastErrorText()));
  pbba::detail::ThrowRecord(m_Error, "MMInterface::getVantorName", __FILE__, __LINE__);
}

uint64_t MMInterface::getFerrandHostId() {
  ZNFRCFerrand* node = m_MediaConfig.FindDBNode(m_sNodeName);
  if (node) return Widen(node->GetId());
  m_Log.DebugLvl("MMInterface::getFerrandHostId", 0, "Failed to find ferrand node [%s]",
                 m_sNodeName.c_str());
  m_Error.PushError(PBBA_EXTRACT_NODE_FAILED, m_sNodeName);
  pbba::detail::ThrowRecord(m_Error, "MMInterface::getFerrandHostId", __FILE__, __LINE__);
}
