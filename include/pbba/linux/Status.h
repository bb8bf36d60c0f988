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
//
// It also reports the devices an activation left for a person (refused,
// copies, one of several carrying one stamp) from the record activations
// keep, those still there (the same device number) and not mounted at a
// layout path, and the health of each mounted multipath map: its paths now
// against those it had when it was provisioned.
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

// How many paths a mounted multipath map has against how many it had when
// it was provisioned.
enum class MapHealth {
  kNotAMap,   // not a multipath map, or not mounted
  kHealthy,   // as many paths as at provisioning, or more
  kDegraded,  // fewer
  kUnknown,   // no count was recorded when it was provisioned, or it cannot be read
};

// "", "healthy", "degraded", "unknown".
PBBA_EXPORT const char* MapHealthName(MapHealth health);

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
  // A mounted multipath map: the paths it had when it was provisioned (-1
  // when no count was recorded), and its health.
  int provisionedPaths = -1;
  MapHealth health = MapHealth::kNotAMap;
  // What disagrees, in words ("missing: in /etc/fstab but not mounted").
  std::vector<std::string> problems;
};

// A device an activation left for a person, and why.
struct WaitingDevice {
  std::string device;
  // Its node and its persistent name, so a person can find it.
  std::vector<std::string> names;
  // The activation's outcome for it: "refused" or "copy".
  std::string outcome;
  std::string why;
  // When an activation first left it so (UTC, "2027-01-03T20:31:51Z").
  std::string since;
};

struct StatusOptions {
  // The media configuration instance ("" = the default) and this node's
  // name, whose disk library holds the registrations looked at.
  std::string instance;
  std::string nodeName;
  // The record of the devices activations left for a person (see
  // ActivationOptions::waitingPath); "" = "/run/pbba/waiting.json".
  std::string waitingPath;
};

// What a status comes to, in one line: "6 devices, all in place", "2 of 6
// need attention", "no provisioned device", with ", and 1 device waiting
// for a person" when an activation left any.
struct StatusSummary {
  int devices = 0;
  // Devices with a problem, and devices waiting for a person.
  int needAttention = 0;
  std::string text;
};

struct PBBA_EXPORT StatusReport {
  // By mount path, in name order.
  std::vector<DeviceStatus> devices;
  // Devices with at least one problem.
  int disagreements = 0;
  // Devices an activation left for a person, in the record's order.
  std::vector<WaitingDevice> waiting;
  // The media configuration's location, and whether this node's
  // registrations could be read from it.
  std::string mediaLocation;
  bool registrationsRead = false;
  // What this process could not read and why ("the stamps of 2 mounted
  // devices: root is needed to read them"), so that a monitoring agent
  // running without root knows what its status leaves out.
  std::vector<std::string> notRead;
  bool Agree() const { return disagreements == 0 && waiting.empty(); }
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
