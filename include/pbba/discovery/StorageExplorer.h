// StorageExplorer: one storage configuration of the appliance (BIOS serial
// number, supported disks, supported multipath volumes) and its snapshot.
//
// Constructing an explorer discovers the live system: the BIOS serial number
// through dmidecode, the disks of DiskInfoMap that IsSupportedDisk() accepts,
// and the volumes that "dmsetup table" lists and IsSupportedVolume() accepts.
// DumpParams() writes the configuration as a snapshot directory;
// ExtractParams() replaces the content with a snapshot read back; Compare()
// writes the differences between a live and a last known configuration into
// a delta directory.
//
// The explorer owns its lists of records; IsVolumePresent() hands out a
// pointer into the volume list, valid until the list changes. Discovery runs
// the external commands synchronously on the calling thread; one thread at a
// time, and the process-wide tables of <pbba/discovery/ScsiEnumeration.h> are
// shared by every explorer of the process.
#ifndef PBBA_DISCOVERY_STORAGEEXPLORER_H_
#define PBBA_DISCOVERY_STORAGEEXPLORER_H_

#include <stdint.h>

#include <list>
#include <string>
#include <vector>

#include <pbba/discovery/Disk.h>
#include <pbba/discovery/Path.h>
#include <pbba/discovery/ScsiEnumeration.h>
#include <pbba/export.h>
#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/platform/EvDebug.h>

// Names of the files of a delta directory.
extern PBBA_EXPORT const std::string sMISMATCHED_BIOS_SERIAL_NUM;  // "bios_serial_mismatch"
extern PBBA_EXPORT const std::string sMISSING_VOLUMES;             // "missing_volumes"
extern PBBA_EXPORT const std::string sMISSING_DISKS_IN_VOLUME;     // "missing_disks_in_volume"
extern PBBA_EXPORT const std::string sMISSING_DISKS;               // "missing_disks"
extern PBBA_EXPORT const std::string sNEW_VOLUMES;                 // "new_volumes"
extern PBBA_EXPORT const std::string sNEW_DISKS_IN_VOLUME;         // "new_disks_in_volume"
extern PBBA_EXPORT const std::string sNEW_DISKS;                   // "new_disks"
// Exported names only: no operation writes these two files.
extern PBBA_EXPORT const std::string sCHANGED_VOLUMES;  // "changed_volumes"
extern PBBA_EXPORT const std::string sCHANGED_DISKS;    // "changed_disks"

namespace pbba {

// Selects the StorageExplorer constructor that discovers nothing: an
// explorer that only receives a snapshot (ExtractParams), or stands in for
// one that another manager of the same run discovered.
struct NoDiscovery {
  explicit NoDiscovery() = default;
};

// The entries of the delta list `listName` from the words it is read back as
// (GetNewDrives splits it at white space). The two "*_in_volume" lists hold
// one entry per volume, "mpatha:/dev/sdb /dev/sdc": a word with a colon starts
// the next entry and the words after it are joined to it with a blank. Every
// other list gives one entry per word.
PBBA_EXPORT std::vector<std::string> DeltaListEntries(const std::string& listName,
                                                      const std::list<std::string>& words);

// Makes the snapshot directory `to` a copy of `from` (links copied as
// links: a volume's directory links to its member disks as ../sdX). The
// copy is made beside `to` and then takes its place, so a failure at any
// point leaves `to` as it was. "" on success, else why, ending in "; the
// last known configuration <to> is left as it was". The caller makes sure
// `to` is not `from` and neither holds the other.
PBBA_EXPORT std::string PromoteSnapshot(const std::string& from, const std::string& to);

// The programs discovery runs (dmidecode, multipath, multipathd, dmsetup)
// that no directory of $PATH holds, each as "<program> is not installed
// (package <package>): <what cannot be found without it>". dmidecode only
// on a platform whose BIOS serial number discovery reads.
PBBA_EXPORT std::vector<std::string> MissingDiscoveryTools();

// True when discovery reads the BIOS serial number on this platform (the
// release file names one that defines its command); elsewhere it is empty.
PBBA_EXPORT bool PlatformReadsBiosSerial();
// Why the BIOS serial number is empty on this platform whatever is
// installed; "" where discovery reads it.
PBBA_EXPORT std::string BiosSerialUnreadReason();

}  // namespace pbba

class PBBA_EXPORT StorageExplorer {
 public:
  // Opens the store on (cfgDir, mode), which makes the directory when it is
  // missing, and discovers the live system. Never fails: a step that fails is
  // logged and the explorer keeps what it had found before it (serial only
  // when disk enumeration fails, no volumes when multipathd or dmsetup cannot
  // be started).
  StorageExplorer(const std::string& cfgDir, uint32_t mode);
  // Opens the store as above and runs no command: no serial number, no
  // disks, no volumes until ExtractParams fills it.
  StorageExplorer(const std::string& cfgDir, uint32_t mode, pbba::NoDiscovery);
  StorageExplorer(const StorageExplorer&) = delete;
  StorageExplorer& operator=(const StorageExplorer&) = delete;
  // Removes nothing on disk.
  ~StorageExplorer();

  // Writes "bios_serial_num", then every disk, then every volume (with the
  // member links). Returns the negative store result when "bios_serial_num"
  // cannot be written (nothing else is written then), otherwise the first
  // negative result a record reports (the records after it are still
  // written), else 0. Adds and overwrites; never removes an entry that an
  // earlier dump left.
  int32_t DumpParams();
  // Empties both lists, reads "bios_serial_num" and then one disk per "sd*"
  // directory and one volume per other entry, in name order. Returns the
  // negative store result when "bios_serial_num" cannot be read (the lists
  // stay empty and the serial number unchanged), -1 when the directory cannot
  // be listed, otherwise 0; records that read only partly are kept.
  int32_t ExtractParams();
  // Rebinds the explorer's store and every record to cfgDir. Always 0.
  int32_t SetNewCfgDir(const std::string& cfgDir, uint32_t mode);

  // `this` is the live configuration, `other` the last known one. Rewrites
  // the six list files of deltaDir (made with `mode` when missing) and writes
  // "bios_serial_mismatch" only when the serial numbers differ. 0, or -1
  // when a file could not be written: that file is then removed (so no
  // earlier comparison's list stands in for it) and the others are written.
  int32_t Compare(StorageExplorer& other, const std::string& deltaDir, uint32_t mode);
  // name + ":" + each disk followed by one blank: "mpatha:/dev/sdb /dev/sdc ".
  // Stored delta files keep the trailing blank.
  std::string CreateMissingDiskStr(const char* name, const std::list<std::string>& disks);

  // True when a volume's path name equals `name`; the first such volume is
  // stored through `found` when it is not null. False stores nothing.
  bool IsVolumePresent(const std::string& name, Path** found = nullptr);
  bool IsDiskPresent(const std::string& uid);
  bool IsDiskPathPresent(const std::string& devicePath);
  // 0 and the volume's path id through pathId; -2 (nothing stored) when no
  // volume has that name.
  int32_t GetVolumeUID(std::string name, uint32_t* pathId);
  // By the last component of `path`: /dev/mapper/mpatha and mpatha agree.
  bool IsSSDVolume(const std::string& path);
  // The SSD flag of the first disk whose device path (/dev/sdb) equals
  // `devicePath`; false, with a log line, when there is none.
  bool IsSSDDisk(const std::string& devicePath);
  // True when a volume has a member with that device path (the first such
  // volume is logged).
  bool IsPartOfVolume(const std::string& devicePath);
  std::string getBiosSerialNumber() const;

  // The configuration's records as values, each list in the name order of
  // the snapshot directories (sda before sdb, mpatha before mpathb).
  std::vector<pbba::DiscoveredDisk> GetDisks() const;
  std::vector<pbba::DiscoveredVolume> GetVolumes() const;
  // True when the last ExtractParams read "bios_serial_num", i.e. the
  // explorer holds a snapshot read back rather than (or besides) what it
  // discovered. False before any ExtractParams.
  bool HoldsSnapshot() const { return m_bSnapshotRead; }

 private:
  std::string m_sCfgDir;
  uint32_t m_iMode;
  std::string m_sBiosSerialNum;
  std::list<Path> m_Volumes;
  std::list<Disk> m_Disks;
  bool m_bSnapshotRead = false;
  EvDebug m_Log;
  EvDebugFileInstance m_LogFile;
  CfgFileInterface m_CfgFile;
};

#endif  // PBBA_DISCOVERY_STORAGEEXPLORER_H_
