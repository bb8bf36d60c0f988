// Disk: one SCSI disk of the appliance.
//
// A record is made either by discovery (the identity from the device list,
// then READ CAPACITY(16), the Device Identification VPD page and the
// block-device probe) or empty from a configuration snapshot and filled by
// ExtractParams(). It writes itself as a directory of one-value files named
// by its dump directory name (sdb) inside the configuration directory.
//
// Records are values: every copy opens its own configuration file store on
// the same directory (making it again if it was removed) and its own log.
// Nothing here throws; SCSI failures are caught in the extraction steps. One
// thread at a time.
#ifndef PBBA_DISCOVERY_DISK_H_
#define PBBA_DISCOVERY_DISK_H_

#include <stdint.h>

#include <string>

#include <pbba/discovery/ScsiEnumeration.h>
#include <pbba/export.h>
#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/platform/EvDebug.h>

namespace pbba {

// What a disk record holds, as plain values for readers of a configuration
// (the stored files are the record's own business).
struct DiscoveredDisk {
  std::string devicePath;  // /dev/sdb
  std::string name;        // its snapshot directory, sdb
  // As the disk reports them, trailing white space dropped ("WDC ").
  std::string vendor, product, serial;
  // As the snapshot reads it back: up to the first white space, so the " "
  // of a disk whose identification page could not be read is "".
  std::string uid;
  uint64_t numBlocks = 0;
  uint32_t blockSize = 0;
  uint32_t deviceId = 0;
  ScsiTransportType transport = SCSI_TRANSPORT_UNDEFINED;
  bool ssd = false;
  uint64_t SizeBytes() const { return numBlocks * blockSize; }
};

}  // namespace pbba

class PBBA_EXPORT Disk {
 public:
  // Discovery constructor. Opens the store on (cfgDir, mode), which makes the
  // directory when it is missing, then extracts capacity, UID and device id
  // and copies the block-device probe's traits. Within a storage explorer's
  // discovery, a device probed before (a volume's member is a disk of the
  // machine) whose UID and capacity came back the same takes the traits of
  // that probe. Never fails: a failed step is logged and leaves the values
  // documented at the extraction methods. Callers pass the DiskBasicInfo
  // fields (uid is the placeholder "UUID") and configured = false.
  Disk(const std::string& cfgDir, uint32_t mode, const std::string& devicePath,
       const std::string& location, const std::string& vendorId, const std::string& productId,
       const std::string& serialNum, const std::string& uid, bool configured,
       ScsiTransportType transport);
  // Snapshot constructor: only the configuration directory, the dump
  // directory name and the mode are set; no device is touched. Call
  // ExtractParams() next.
  Disk(const std::string& cfgDir, uint32_t mode, const std::string& name);
  // Copies every field; opens a new store on the copied directory and mode
  // and sets up a new log.
  Disk(const Disk& other);
  // Copies every field and assigns the store; keeps its own log.
  Disk& operator=(const Disk& other);
  ~Disk();

  // READ CAPACITY(16). A command that throws sets blocks and block size to 0
  // and returns -1; a non-zero status returns 0 and changes nothing; success
  // stores last LBA + 1 and the block length and returns 0.
  int32_t ExtractDiskCapacityInfo();
  // INQUIRY of the Device Identification page (0x83). A command that throws
  // sets the UID to " " (one blank, which stored files depend on) and returns
  // -1; a non-zero status returns 0 and keeps the UID; success sets the UID to
  // the lower-case hex of the designator list and returns 0.
  int32_t ExtractUID();
  // Device id = MurmurHash3_x86_32 of the UID text, seed 0. Returns it.
  uint32_t ExtractDevID();

  // Makes the dump directory and writes the 16 key files in order. Returns 0,
  // or the negative store result of the step that failed (later keys are not
  // written).
  int32_t DumpParams();
  // Reads the 16 key files in order. Returns 0, or the negative store result
  // of the first read that failed; fields read before it keep their new
  // values, the others their old ones.
  int32_t ExtractParams();
  // Rebinds the record and its store to cfgDir; returns the store's result.
  // The record's own mode is not changed.
  int32_t SetNewCfgDir(const std::string& cfgDir, uint32_t mode);

  // Internal disks always; external ones only of a SupportedDiskTypes model
  // (exact vendor and product).
  bool IsSupportedDisk();

  // The record's values; nothing is read.
  pbba::DiscoveredDisk Describe() const;

  std::string GetDiskName();  // the device path, not the dump directory name
  std::string GetDumpDir();
  std::string GetUID();
  bool IsSSDDisk();

 private:
  std::string m_sCfgDir;
  std::string m_sDevicePath;
  std::string m_sDumpDirName;
  std::string m_sDeviceLocation;
  std::string m_sVendorId;
  std::string m_sProductId;
  std::string m_sSerialNum;
  std::string m_sUID;
  uint64_t m_ulNumBlocks = 0;
  uint32_t m_iBlockSize = 0;
  uint32_t m_iMode;
  bool m_bTrimSupported = false;
  std::string m_sDiskScheduler;
  uint64_t m_ulDiskSpeed = 0;
  bool m_bSSD = false;
  uint32_t m_iScsiVersion = 0;
  bool m_bConfigured = false;
  ScsiTransportType m_eTransportType = SCSI_TRANSPORT_UNDEFINED;
  CfgFileInterface m_CfgFile;
  EvDebug m_Log;
  EvDebugFileInstance m_LogFile;
  uint32_t m_iDeviceId = 0;
};

#endif  // PBBA_DISCOVERY_DISK_H_
