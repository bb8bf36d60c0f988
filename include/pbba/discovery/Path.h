// Path: one device-mapper multipath volume and its member disks.
//
// Made by discovery, it runs "multipath -l <name>" (up to five attempts) and
// parses the header, size and path lines; each path line found in
// DiskInfoMap becomes a member Disk, asked afresh for its capacity and
// identification page (see Disk for its traits). Made for a snapshot, it
// starts empty and ExtractParams() reads the seven key files and the member
// links. In the snapshot a volume is a directory of seven key files plus one
// symbolic link per member, "sdb" -> "../sdb", pointing at the disk's own
// directory beside it.
//
// Records are values: every copy opens its own store and log and determines
// the platform again. Nothing here throws. One thread at a time.
#ifndef PBBA_DISCOVERY_PATH_H_
#define PBBA_DISCOVERY_PATH_H_

#include <stdint.h>

#include <list>
#include <string>
#include <vector>

#include <pbba/discovery/Disk.h>
#include <pbba/discovery/ScsiEnumeration.h>
#include <pbba/export.h>
#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/platform/EvDebug.h>

namespace pbba {

// What a volume record holds, as plain values for readers of a
// configuration.
struct DiscoveredVolume {
  std::string name;        // the path name, mpatha
  std::string device;      // /dev/mapper/ + name
  std::string dumpName;    // its snapshot directory
  std::string mapperName;  // the device-mapper name
  std::string size;        // as multipath prints it, "2.0G"
  // Device paths of the member disks, sorted.
  std::vector<std::string> members;
  bool ssd = false;  // at least one SSD member
};

}  // namespace pbba

class PBBA_EXPORT Path {
 public:
  // Opens the store on (cfgDir, mode), which makes the directory when it is
  // missing, and determines the platform. With discover = true it also
  // enumerates the disks, runs "multipath -l " + name and computes the path
  // id; failures are logged and leave a record without members (path id 0
  // when the enumeration or the command could not start).
  Path(const std::string& cfgDir, uint32_t mode, const std::string& name, bool discover);
  // Copies strings, mode, flag, members and path id; new store and log; then
  // ExtractPlatform() again.
  Path(const Path& other);
  // Copies every field and assigns the store; keeps its own log; determines
  // the platform again.
  Path& operator=(const Path& other);
  ~Path();

  // The platform of the storage explorer's discovery that makes or copies
  // the record, else GetCurrentPlatform(); logs it when it is Red Hat 6.7.
  void ExtractPlatform();
  // Path id = MurmurHash3_x86_32 of the path name, seed 0. Returns it.
  uint32_t ExtractPathID();

  // Makes the volume directory, writes the seven key files and one link per
  // member. Returns 0, or the negative store result of a directory or key
  // file that failed; a link that cannot be made is logged and skipped.
  int32_t DumpParams();
  // Reads the seven key files, then one member per "sd*" entry of the volume
  // directory (read through the links), in name order. Returns 0, -1 when the
  // volume directory cannot be listed, or the negative result of the first
  // key read that failed (no members are read then).
  int32_t ExtractParams();
  // Rebinds the record and its store to cfgDir; returns the store's result.
  // Members and the mode are not changed.
  int32_t SetNewCfgDir(const std::string& cfgDir, uint32_t mode);

  // The record's values; nothing is read.
  pbba::DiscoveredVolume Describe() const;

  bool IsSupportedVolume();  // at least one supported member
  bool IsSSDVolume();        // at least one SSD member
  bool IsDiskPresent(const std::string& uid);
  bool IsDiskPathPresent(const std::string& devicePath);
  // Empties `out`, then lists the device paths of the members of `other`
  // whose UID no member of this volume has, in `other`'s member order.
  void GetDeltaDisks(Path& other, std::list<std::string>& out);

  std::string GetPathName();
  uint32_t GetPathID();

 private:
  // Hands each stored key and its field to visit(key, field), in file order.
  template <class Visit>
  void VisitKeys(Visit&& visit);

  void ParseLine(int lineNumber, const char* line);

  std::string m_sCfgDir;
  std::string m_sPathName;
  std::string m_sDevMapperName;
  std::string m_sVendorId;
  std::string m_sProductId;
  std::string m_sSize;
  std::string m_sDumpDirName;
  uint32_t m_iMode;
  bool m_bConfigured;
  // A list: members are appended as the output is parsed, and a list never
  // moves them (a vector would copy every member made so far, each copy
  // opening a store of its own, whenever it grows).
  std::list<Disk> m_Disks;
  CfgFileInterface m_CfgFile;
  EvDebug m_Log;
  EvDebugFileInstance m_LogFile;
  uint32_t m_iPathId;
  uint32_t m_iPlatform;
};

#endif  // PBBA_DISCOVERY_PATH_H_
