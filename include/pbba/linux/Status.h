// Status: every block device this appliance provisioned, from the three
// places that know about it, joined on the mount path, with what disagrees.
//
// pbba::Status reads one ApplianceState (the live mount table, the layout's
// /etc/fstab lines, the stamps of the mounted file systems, this node's
// registrations) and reports, per mount path, what each place says. The
// paths are the layout's fstab lines, the mounts at layout paths or with a
// stamp, and the mount paths registered in this node's own disk library;
// what other nodes sharing the media configuration registered is not
// looked at. Nothing is changed. Runs on the caller's thread; the manager
// is used for reading stamps only.
#ifndef PBBA_LINUX_STATUS_H_
#define PBBA_LINUX_STATUS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pbba/export.h>
#include <pbba/linux/ApplianceState.h>
#include <pbba/manager/BlkDevInfo.h>

class StorageManager;

namespace pbba {

struct DeviceStatus {
  std::string mountPath;
  // DDB for a path under /DDBStorage/, else DataPath; a stamp's role
  // overrides it (BLKDEV_TYPE_INVALID when the stamp names none).
  BlkDevType role = BLKDEV_TYPE_DATAPATH;
  // The mounted file system, when mounted (the mount in effect).
  bool mounted = false;
  std::string device, fsType;
  uint64_t sizeBytes = 0, usedBytes = 0;
  // The fstab line, when there is one.
  bool inFstab = false;
  std::string fstabDevice, fstabOptions;
  // The stamp, when the mounted file system has a readable one.
  std::optional<StampValues> stamp;
  // Not empty: the file system has a stamp directory that this process may
  // not read (a monitoring agent without root); the stamp is then unknown,
  // not missing.
  std::string stampNotRead;
  // The registration (DataPath: a mount path of this node's disk library;
  // DDB: its deduplication location). nullopt when the media configuration
  // cannot be read.
  std::optional<bool> registered;
  // The member disks of a mounted multipath map.
  std::vector<MapMember> paths;
  // What disagrees, in words ("missing: in /etc/fstab but not mounted").
  std::vector<std::string> problems;
};

struct StatusOptions {
  // The media configuration instance ("" = the default) and this node's
  // name, whose disk library holds the registrations looked at.
  std::string instance;
  std::string nodeName;
};

// What a status comes to, in one line: "6 devices, all in place", "2 of 6
// need attention", "no provisioned device".
struct StatusSummary {
  int devices = 0;
  int needAttention = 0;
  std::string text;
};

struct PBBA_EXPORT StatusReport {
  // By mount path, in name order.
  std::vector<DeviceStatus> devices;
  // Devices with at least one problem.
  int disagreements = 0;
  // The media configuration's location, and whether this node's
  // registrations could be read from it.
  std::string mediaLocation;
  bool registrationsRead = false;
  // What this process could not read and why ("the stamps of 2 mounted
  // devices: root is needed to read them"), so that a monitoring agent
  // running without root knows what its status leaves out.
  std::vector<std::string> notRead;
  bool Agree() const { return disagreements == 0; }
  StatusSummary Summary() const;
};

// Reads the appliance and joins it as above; stampReader reads the stamps
// (any manager: it needs no media configuration). Throws
// std::runtime_error("cannot read /etc/fstab") or ("cannot read
// /etc/mtab") when a mount table cannot be read; a media configuration
// that cannot be read is no error (registered stays unknown).
PBBA_EXPORT StatusReport Status(StorageManager& stampReader, const StatusOptions& options);

}  // namespace pbba

#endif  // PBBA_LINUX_STATUS_H_
