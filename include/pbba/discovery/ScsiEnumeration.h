// SCSI host and disk enumeration: the bottom layer of storage discovery.
//
// Everything here is a free function or a process-wide object. Disk
// enumeration runs once per process: the first successful EnumerateDisks()
// fills DiskInfoMap and ScsiTransportMap, and every later disk record, volume
// record and storage explorer of the process reads those tables as they are
// (a disk or host added later is not seen). No lock guards the tables;
// discovery is driven from one thread at a time.
//
// The snapshot key names and the supported-disk table live here too because
// the disk record, the volume record and the explorer all use them.
#ifndef PBBA_DISCOVERY_SCSIENUMERATION_H_
#define PBBA_DISCOVERY_SCSIENUMERATION_H_

#include <dirent.h>
#include <stdint.h>

#include <map>
#include <string>

#include <pbba/export.h>

// <linux/fs.h> (reached through <sys/mount.h>) defines BLOCK_SIZE as a
// macro, which would turn the key name below into a number wherever that
// header comes first.
#ifdef BLOCK_SIZE
#undef BLOCK_SIZE
#endif

// How a disk is attached. Enumeration assigns only INTERNAL, SAS and FC.
enum ScsiTransportType : uint32_t {
  SCSI_TRANSPORT_UNDEFINED = 0,  // result of decoding an unrecognised text
  SCSI_TRANSPORT_INTERNAL = 1,
  SCSI_TRANSPORT_SAS = 2,
  SCSI_TRANSPORT_FC = 3,
  SCSI_TRANSPORT_ISCSI = 4,
  SCSI_TRANSPORT_UNKNOWN = 5,
};

// Platform codes returned by GetCurrentPlatform(). PLATFORM_SLES12SP1 is acted
// upon by the explorer and the volume record but never detected.
enum PlatformCode : uint32_t {
  PLATFORM_RHEL67 = 1,
  PLATFORM_SLES12SP1 = 2,
  PLATFORM_UNKNOWN = 255,
};

// What the SCSI device list says about one disk.
class PBBA_EXPORT DiskBasicInfo {
 public:
  DiskBasicInfo();  // empty strings, SCSI_TRANSPORT_UNDEFINED
  DiskBasicInfo(const DiskBasicInfo& other);
  DiskBasicInfo& operator=(const DiskBasicInfo& other);
  ~DiskBasicInfo();

  std::string m_sDevicePath;      // /dev/sdb; key of DiskInfoMap
  std::string m_sDeviceLocation;  // SCSI address H:C:T:L; H is the host number
  std::string m_sVendorId;
  std::string m_sProductId;
  std::string m_sSerialNum;
  std::string m_sUID;  // always "UUID" at enumeration; the disk record reads the real one
  ScsiTransportType m_eTransportType;
};

// One row of the supported external disk table.
struct PBBA_EXPORT DiskDetails {
  std::string m_sVendorId;
  std::string m_sProductId;
};

// Host number -> transport, filled by host enumeration. Entries are only
// added or overwritten.
extern PBBA_EXPORT std::map<int32_t, ScsiTransportType> ScsiTransportMap;
// Device path -> what the device list said, in byte-wise ascending device
// path order (/dev/sda, /dev/sdaa, /dev/sdb).
extern PBBA_EXPORT std::map<std::string, DiskBasicInfo> DiskInfoMap;
// Set by the first successful EnumerateDisks(); never cleared.
extern PBBA_EXPORT bool g_bDisksEnumerated;
// Row 0: "NETAPP" / "INF-01-00"; row 1: the end marker (empty vendor).
extern PBBA_EXPORT DiskDetails SupportedDiskTypes[2];

extern PBBA_EXPORT const std::string sReleaseFile;  // "/etc/issue"
extern PBBA_EXPORT const std::string sRHEL6UP7;     // "Red Hat Enterprise Linux Server release 6.7"
extern PBBA_EXPORT const char* const FC_HOST;       // "/sys/class/fc_host"
extern PBBA_EXPORT const char* const SAS_HOST;      // "/sys/class/sas_host"

// Names of the one-value files of a configuration snapshot.
extern PBBA_EXPORT const char* const DEVICE_PATH;         // "device_path"
extern PBBA_EXPORT const char* const DEVICE_LOCATION;     // "device_location"
extern PBBA_EXPORT const char* const VENDOR_ID;           // "vendor_id"
extern PBBA_EXPORT const char* const PRODUCT_ID;          // "product_id"
extern PBBA_EXPORT const char* const SERIAL_NUM;          // "serial_num"
extern PBBA_EXPORT const char* const UID;                 // "uid"
extern PBBA_EXPORT const char* const DEVICE_ID;           // "device_id"
extern PBBA_EXPORT const char* const NUM_BLOCKS;          // "num_blocks"
extern PBBA_EXPORT const char* const BLOCK_SIZE;          // "block_size"
extern PBBA_EXPORT const char* const CONFIGURED;          // "is_configured"
extern PBBA_EXPORT const char* const TRIM_SUPPORTED;      // "trim_supported"
extern PBBA_EXPORT const char* const DISK_SCHEDULER;      // "disk_scheduler"
extern PBBA_EXPORT const char* const DISK_SPEED;          // "disk_speed"
extern PBBA_EXPORT const char* const IS_SSD_DRIVE;        // "is_ssd_drive"
extern PBBA_EXPORT const char* const SCSI_VERSION;        // "scsi_version"
extern PBBA_EXPORT const char* const SCSI_TRANSPORT;      // "scsi_transport_type"
extern PBBA_EXPORT const char* const PATH_NAME;           // "path_name"
extern PBBA_EXPORT const char* const MAPPER_NAME;         // "dev_mapper_name"
extern PBBA_EXPORT const char* const PATH_SIZE;           // "size"
extern PBBA_EXPORT const char* const PATH_ID;             // "path_id"
extern PBBA_EXPORT const char* const BIOS_SERIAL_NUMBER;  // "bios_serial_num"

// PLATFORM_RHEL67 when the first line of sReleaseFile contains sRHEL6UP7,
// otherwise PLATFORM_UNKNOWN (also when the file cannot be read). Nothing is
// cached: every call reads the file again.
PBBA_EXPORT uint32_t GetCurrentPlatform();

// Records `type` in ScsiTransportMap for every entry of `directory` whose name
// holds a digit (host3 -> 3). Returns -1 when the directory cannot be listed,
// otherwise 0. The directory is a system path: it is read under the system
// root when one is set (see <pbba/platform/SystemPaths.h>).
PBBA_EXPORT int32_t EnumerateSCSIHosts(const std::string& directory, ScsiTransportType type);
PBBA_EXPORT int32_t EnumerateFCHosts();   // FC_HOST, SCSI_TRANSPORT_FC
PBBA_EXPORT int32_t EnumerateSASHosts();  // SAS_HOST, SCSI_TRANSPORT_SAS
// FC first, then SAS, so a host listed in both ends up SAS. Always 0.
PBBA_EXPORT int32_t EnumerateScsiTransportTypes();
// The number that begins at the first digit of `name` ("2:0:0:1" -> 2). A
// name without a digit gives -1, which no host directory lists.
PBBA_EXPORT int32_t ExtractHostId(const std::string& name);

// "Internal", "SAS", "FC", "ISCSI"; every other value "UNKNOWN".
PBBA_EXPORT std::string GetTransportTypeStr(ScsiTransportType type);
// Exact, case-sensitive inverse of the texts above plus "UNKNOWN" -> 5; any
// other text gives SCSI_TRANSPORT_UNDEFINED.
PBBA_EXPORT ScsiTransportType DecodeTransportType(const std::string& text);

// Fills DiskInfoMap from the SCSI device list once per process. Returns 0 at
// once when that already happened. An empty device list sets `error` to
// "Failed to extract the device list" and returns -1 (the next call tries
// again); on success `error` is not touched.
PBBA_EXPORT int32_t EnumerateDisks(std::string& error);

// scandir() filters over snapshot directories; they look at the name only.
// Disk directories: not hidden and beginning with "sd".
PBBA_EXPORT int DiskDeviceSelect(const struct dirent* entry);
// Volume directories: not hidden, not beginning with "sd", not "bios_serial_num".
PBBA_EXPORT int PathDeviceSelect(const struct dirent* entry);

// Removes one final line feed, nothing else.
PBBA_EXPORT void RemoveNewLine(std::string& text);

#endif  // PBBA_DISCOVERY_SCSIENUMERATION_H_
