// MMInterface: the appliance's interface to the media configuration.
//
// One interface serves one product instance and one Ferrand node. It holds
// the media configuration (by value), knows the name of the appliance's disk
// library, finds or creates that library and registers the mount paths that
// provisioning makes as network-sharing disk devices.
//
// State: the interface is ready when the instance could be initialised, the
// media management service answered and the node name is set. A failure of
// initialisation or of the name derivation makes it not ready for good; the
// checked operations then throw. Failures are reported in the interface's
// error record: the operation pushes a code and a reason and throws a
// ZnException whose message is the record's XML text (all entries pushed so
// far). Out-of-memory pushes PBBA_MEMORY_ALLOCATION_FAILED and lets
// std::bad_alloc itself propagate.
//
// Ownership: the library objects come from the media configuration, which
// owns them; m_pMagLib is never deleted by the interface. Ids are the
// configuration's signed 32-bit ids widened with their sign to 64 bits.
// One thread uses an interface at a time; interfaces on other threads or in
// other processes may share the database (see pbba::MediaRegistration).
#ifndef PBBA_MEDIA_MMINTERFACE_H_
#define PBBA_MEDIA_MMINTERFACE_H_

#include <cstdint>
#include <map>
#include <string>

#include <pbba/export.h>
#include <pbba/foundation/PBBAError.h>
#include <pbba/platform/EvDebug.h>
#include <pbba/platform/ZNFRCMediaConfig.h>

// The device id and device controller (disk volume) id of one mount path
// that an interface added.
class PBBA_EXPORT DiskDeviceInfo {
 public:
  DiskDeviceInfo();
  void setDeviceId(uint64_t id) { m_ulDeviceId = id; }
  uint64_t getDeviceId() const { return m_ulDeviceId; }
  void setDeviceControllerId(uint64_t id) { m_ulDeviceControllerId = id; }
  uint64_t getDeviceControllerId() const { return m_ulDeviceControllerId; }

 private:
  uint64_t m_ulDeviceId;
  uint64_t m_ulDeviceControllerId;
};

namespace pbba {
class MediaRegistration;
}  // namespace pbba

class PBBA_EXPORT MMInterface {
 public:
  // Initialises the instance (skipped for an empty instance), tests the
  // connection and reads the configuration. Never throws for these
  // failures: they leave the interface not ready with the codes pushed.
  MMInterface(const std::string& instance, const std::string& nodeName,
              const std::string& errorPath, uint32_t mode);
  virtual ~MMInterface();
  MMInterface(const MMInterface&) = delete;
  MMInterface& operator=(const MMInterface&) = delete;

  // The name of the appliance's disk library. Throws ZnException when the
  // interface is not ready.
  virtual std::string getDiskLibraryName() = 0;

  // Derives the disk library name once. A ZnException of the derivation is
  // caught: PBBA_INIT_APPLIANCE_FAILED (6) with its message is pushed and
  // the interface becomes not ready; nothing is thrown.
  void ExtractPBBAParams();

  // True when the appliance's disk library exists (and remembers it).
  bool PBBADiskLibraryExists();
  // True when a disk-array library whose alias (or own name) is `name`
  // exists: id, m_pMagLib, the library id and type are set. False leaves
  // them as they were. Throws when not ready.
  bool PBBADiskLibraryExists(const std::string& name, uint64_t& id);
  // Both answer false; they throw when not ready.
  bool CheckDiskAlreadyConfigured(const std::string& disk);
  bool CheckVolumeAlreadyConfigured(const std::string& volume);
  // Creates the appliance's disk library with dedupLocation as its
  // deduplication location; 0 on success. A failed write throws with
  // PBBA_CONFIGURE_DISK_LIBRARY_FAILED (4) and leaves no library row. The
  // library and its alias are one write, committed here unless a
  // pbba::MediaRegistration holds it.
  int CreatePBBADiskLibrary(const std::string& dedupLocation);

  // The next three need a library found or created first; without one they
  // answer false, true (nothing to remove) and null.
  bool IsMountPathPartOfDiskLibrary(const std::string& mountPath);
  // Deconfigures every mount path of that name; false at the first failure.
  bool RemoveMountPathFromDiskLibrary(const std::string& mountPath);
  // The disk device behind the mount path, or null when the library has no
  // such path. Throws with PBBA_FIND_DISK_DEVICE_FAILED (38) when the
  // device is not in the configuration.
  ZNFRCDiskDevice* GetDiskDeviceForMountPath(const std::string& mountPath);

  // Registers mountPath in the library as a new network-sharing disk
  // device, deconfiguring same-named paths first; 0 on success, and the
  // device ids are then known to getDeviceId/getDeviceControllerId. Every
  // failure throws (codes 18, 24, 21, 22, 17); out of memory pushes 5 and
  // rethrows std::bad_alloc. The whole registration is one write: a
  // failure leaves no row of it. Inside a pbba::MediaRegistration it is the
  // last step: it commits the registration (a refused commit is code 17).
  int AddMountPathToPBBADiskLibrary(const std::string& mountPath);

  // Ids of a mount path this interface object added. False, with id 0, for
  // any other path.
  bool getDeviceId(const std::string& mountPath, uint64_t& id);
  bool getDeviceControllerId(const std::string& mountPath, uint64_t& id);

  // True when the appliance's library holds mountPath as a disk mount path
  // (type 4 or 5) backed by deviceId. Throws when not ready.
  bool PBBADiskDeviceExists(uint64_t deviceId, const std::string& mountPath);

  // The media management server's name ("" when none is set). Throws with
  // PBBA_CONNECT_MEDIA_SERVICE_FAILED (2) when it cannot be read: a stamp
  // must never carry an empty name for a server that was away.
  std::string getVantorName();
  // Id of this appliance's Ferrand node; throws with
  // PBBA_EXTRACT_NODE_FAILED (21) when the node is not in the configuration.
  uint64_t getFerrandHostId();
  uint64_t getLibraryId() const { return m_ulLibraryId; }
  uint64_t getLibraryType() const { return m_ulLibraryType; }

  bool isReady() const { return m_bReady; }
  const PBBAError& getErrorRecord() const { return m_Error; }
  // Puts back a record copied from getErrorRecord(): a step that is run
  // again after the server came back reports only what that run failed.
  void setErrorRecord(const PBBAError& record) { m_Error = record; }
  // True when the last media-configuration failure was the server going
  // away (a restart, a reset connection) rather than a refusal.
  bool MediaServerLost() const { return m_MediaConfig.ServerLost(); }
  ZNFRCMagLib* getMagLib() const { return m_pMagLib; }
  ZNFRCMediaConfig& getMediaConfig() { return m_MediaConfig; }

 protected:
  ZNFRCMediaConfig m_MediaConfig;
  std::string m_sDiskLibraryName;
  ZNFRCMagLib* m_pMagLib;
  std::string m_sNodeName;
  PBBAError m_Error;
  bool m_bReady;
  EvDebug m_Log;
  EvDebugFileInstance m_LogFile;
  uint64_t m_ulLibraryId;
  uint64_t m_ulLibraryType;
  std::map<std::string, DiskDeviceInfo> m_MountPathDevices;

 private:
  friend class pbba::MediaRegistration;
  // Begins a registration write unless one is open or the interface is not
  // ready; true when this call began it. A write that cannot begin makes
  // the registration's writes fail with its reason.
  bool OpenRegistration();
  // Commits the open registration. False when the database refused it: it
  // is rolled back, with the reason in the configuration's last error.
  bool CommitRegistration();
  // Rolls back an open registration.
  void AbortRegistration();
  // Rolled back with a registration, the library found or created in it.
  void RestoreLibrary();

  bool m_bRegistering = false;
  ZNFRCMagLib* m_pMagLibBefore = nullptr;
  uint64_t m_ulLibraryIdBefore = 0;
  uint64_t m_ulLibraryTypeBefore = 0;
};

namespace pbba {

// One registration of a mount path as one write. From the construction of
// this object to the end of the AddMountPathToPBBADiskLibrary that follows,
// the interface's writes (the disk library created when missing, its alias,
// the same-named mount paths deconfigured, the device, the volume and the
// mount path) are one transaction: committed once, by that call, and
// exclusive among the registrations of the same node in every process and
// thread on the database (another node's registrations go on beside it),
// so that the look for the library made inside it (PBBADiskLibraryExists)
// and its creation cannot interleave with another registration of the
// appliance's. Ending the scope before that commit (a failure thrown)
// rolls the whole registration back, in the database and in the
// interface's view: the library the interface knew is the one it knew
// before. A registration begun inside another one joins it. Waiting for
// another registration takes at most the busy time-out; when it runs out,
// the first write fails with the reason "locked" and its usual code.
class PBBA_EXPORT MediaRegistration {
 public:
  explicit MediaRegistration(MMInterface& mm);
  ~MediaRegistration();
  MediaRegistration(const MediaRegistration&) = delete;
  MediaRegistration& operator=(const MediaRegistration&) = delete;

 private:
  friend class ::MMInterface;
  MMInterface& m_Interface;
  bool m_bOwner;  // began the write, and ends it if nothing committed it
};

}  // namespace pbba

#endif  // PBBA_MEDIA_MMINTERFACE_H_
