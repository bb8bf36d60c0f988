// The appliance as it is now, read once: what discovery found, what is
// mounted, the layout's /etc/fstab lines, the stamps of the mounted file
// systems and this node's registrations in the media configuration.
//
// ApplianceState::Read gathers every source through the library's seams
// (the mount-table reader, the device-node seam, the system root, the
// manager's stamp operations, the media-configuration store) and keeps
// plain values; the questions below are answered from those values (only
// HoldsMount looks up the device number of the name it is asked about), so
// every caller that holds one state sees one appliance. A state goes stale as soon as something is
// mounted, formatted or registered: read a new one after a change. A state is a value; copy it
// freely and read it from several threads at once.
//
// The layout: a mount path of the appliance is a direct child of one base
// directory, "/DiskStorage/<name>" (DataPath) or "/DDBStorage/<name>"
// (DDB); "/DiskStorage/<name>_Staging" is a staging path of either role and
// no mount path. IsLayoutPath is the one definition of it.
#ifndef PBBA_LINUX_APPLIANCESTATE_H_
#define PBBA_LINUX_APPLIANCESTATE_H_

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pbba/discovery/StorageExplorer.h>
#include <pbba/export.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/platform/ZnMntParser.h>

class StorageManager;

namespace pbba {

// True for a mount path of the layout: "/DiskStorage/<name>" with a name
// that does not end in "_Staging", or "/DDBStorage/<name>", where <name> is
// not empty, "." or "..", and holds no "/". Anything deeper, the base
// directories themselves and staging paths are not.
PBBA_EXPORT bool IsLayoutPath(const std::string& path);
// True for a staging path: "/DiskStorage/<name>" with a name as above that
// ends in "_Staging".
PBBA_EXPORT bool IsStagingPath(const std::string& path);
// The role a layout path serves: BLKDEV_TYPE_DDB under "/DDBStorage/",
// BLKDEV_TYPE_DATAPATH under "/DiskStorage/", BLKDEV_TYPE_INVALID for any
// path that IsLayoutPath rejects.
PBBA_EXPORT BlkDevType LayoutRole(const std::string& path);

// True when mountPath holds the stamp directory as a real directory (a
// link is not followed, so reading a stamp never leaves the file system).
PBBA_EXPORT bool HasStampDirectory(const std::string& mountPath);

// One member disk of a multipath map and its SCSI device state.
struct MapMember {
  std::string name;   // kernel name, e.g. sdc
  std::string state;  // running, offline, blocked, ...; "unknown" when unreadable
};

// The members of the device-mapper device kernelName ("dm-0"), from
// /sys/block/<kernelName>/slaves under the system root, sorted by name.
// Empty when the device has none or is not there.
PBBA_EXPORT std::vector<MapMember> MapMembersOf(const std::string& kernelName);

// The kernel name of the device-mapper device at device ("dm-3"), from its
// device number and /sys/dev/block under the system root; "" for any other
// device or none.
PBBA_EXPORT std::string DeviceMapperName(const std::string& device);

// This node's registrations as the media configuration holds them: its own
// disk library (<prefix>_<node name>) only, never another node's.
struct NodeRegistrations {
  std::string libraryName;
  bool libraryExists = false;
  // The library's deduplication location (the DDB mount path it was
  // created with); empty when the library does not exist.
  std::string ddbLocation;
  // The mount paths registered in the library, in the store's order.
  std::vector<std::string> mountPaths;
};

// The fields of a stamp read from a mounted file system (BlkDevInfo is the
// record of one operation and is not copied).
struct StampValues {
  std::string magic;
  uint32_t version = 0;
  std::string name;  // the device name it was provisioned under
  BlkDevType role = BLKDEV_TYPE_INVALID;
  std::string mountPath;
  std::string biosSerialNumber;
  std::string diskLibrary;
  uint64_t libraryId = 0, libraryType = 0;
  uint64_t deviceId = 0, deviceControllerId = 0;
  uint64_t zellandId = 0;
  std::string vantorName;
  uint64_t hostId = 0;
};

// A device that provisioning of the new devices leaves out, and why ("a
// member of a multipath volume", "holds a mounted file system").
struct SkippedDevice {
  std::string device;
  std::string reason;
};

// Who a block device is, for a person deciding about it: what discovery
// found for it (a disk's vendor, model and serial number, a multipath
// map's size and the model and serial number of its paths), or, for a
// device discovery does not list (a loop or virtio disk), what sysfs says;
// and the stable name the set-up path would provision it under.
struct PBBA_EXPORT DeviceIdentity {
  std::string device;  // as asked
  // The discovered disk or map it is ("/dev/sdb", "/dev/mapper/mpatha");
  // empty when discovery did not list it.
  std::string discoveredAs;
  bool volume = false;     // a multipath map
  uint64_t sizeBytes = 0;  // 0 when unknown
  std::string size;        // a map's size as multipath prints it ("2.0G")
  std::string vendor, model, serial;
  // pbba::ChooseDeviceName under the stable naming; stableNote says why it
  // is the name given when it is.
  std::string stableName;
  bool stable = false;
  std::string stableNote;
  // "32.0 MiB, QEMU HARDDISK, serial S0, stable name /dev/disk/by-id/...":
  // what is known, in that order; unknown fields are left out, and a device
  // without a stable name says why.
  std::string Describe() const;
};

// What a discovered disk or map is to the appliance now.
enum class DeviceUseState {
  kProvisioned,  // mounted at a mount path of the layout, or named by its fstab line
  kBlank,        // nothing recognisable on it: what provisioning takes
  kForeign,      // someone else's: a file system, a partition table, a mount elsewhere
  kMember,       // a path of a multipath map: provisioned, if at all, as the map
  kUnknown,      // it could not be read
};
// "provisioned", "blank", "foreign", "member", "unknown".
PBBA_EXPORT const char* DeviceUseStateName(DeviceUseState state);

struct DeviceUse {
  DeviceUseState state = DeviceUseState::kUnknown;
  // Provisioned: the role of its mount path.
  BlkDevType role = BLKDEV_TYPE_INVALID;
  // Where it is mounted now; provisioned and not mounted: the mount path of
  // its fstab line. Empty when neither.
  std::string mountPath;
  bool mounted = false;
  // In words: "a path of /dev/mapper/mpatha", "mounted at /home", "holds
  // an xfs file system ...", "not mounted (in /etc/fstab)".
  std::string why;
};

// A block device of the machine that discovery does not list, and why
// ("not SCSI (virtio-blk)", "not the supported model (ACME X1)").
struct UnlistedDevice {
  std::string device;
  std::string reason;
};

// Bytes as a person reads a disk size: "512 B", "32.0 MiB", "1.8 TiB".
PBBA_EXPORT std::string HumanSize(uint64_t bytes);

struct ApplianceStateOptions {
  // The manager whose discovery gives the disks, volumes and delta lists,
  // and whose stamp operations read the stamps. It must have been
  // initialised (its snapshot and delta written); it is asked, never
  // changed. Null: no delta and no stamps are read, and the disks and
  // volumes are those of snapshotDir.
  StorageManager* manager = nullptr;
  // Without a manager: the configuration snapshot whose disks and volumes
  // the state holds (the last known one, say), read back by a
  // StorageExplorer, which makes the directory when it is missing. Empty:
  // no disks and no volumes.
  std::string snapshotDir;
  // Without a manager: the delta directory (of an earlier discovery) whose
  // lists "new_disks" and "new_volumes" the state holds. Empty: none.
  std::string deltaDir;
  // Read the stamps of the mounted file systems (needs the manager; each
  // read logs on the manager's log as ReadBlkDevInfo does).
  bool readStamps = false;
  // Read this node's registrations from the media configuration of
  // `instance` ("" = the default instance).
  bool readRegistrations = false;
  std::string instance;
  std::string nodeName;
};

class PBBA_EXPORT ApplianceState {
 public:
  // Reads every source the options ask for. Never throws for a source that
  // cannot be read: mountTableRead(), fstabRead() and registrations() say
  // which were there; the values of a missing source are empty.
  static ApplianceState Read(const ApplianceStateOptions& options);

  // The disks and multipath volumes of the manager's live configuration,
  // each in the name order of its snapshot directory.
  const std::vector<DiscoveredDisk>& disks() const { return m_disks; }
  const std::vector<DiscoveredVolume>& volumes() const { return m_volumes; }
  // The delta lists "new_disks" and "new_volumes", as the delta holds them.
  const std::vector<std::string>& newDisks() const { return m_newDisks; }
  const std::vector<std::string>& newVolumes() const { return m_newVolumes; }

  // The live mount table, in table order (the last entry of a mount point
  // is the one in effect).
  const std::list<ZnMntInfo>& mounts() const { return m_mounts; }
  bool mountTableRead() const { return m_bMountsRead; }
  // The lines of /etc/fstab whose mount point IsLayoutPath accepts, in
  // file order.
  const std::list<ZnMntInfo>& layoutFstab() const { return m_layoutFstab; }
  bool fstabRead() const { return m_bFstabRead; }

  // The stamps of the mounted file systems, by mount point: every mount
  // (pseudo file systems and swap aside) that holds a stamp directory and
  // whose stamp the manager could read. Empty unless readStamps was asked
  // for with a manager.
  const std::map<std::string, StampValues>& stamps() const { return m_stamps; }

  // Where the media configuration is (its location, for messages), and
  // this node's registrations; nullopt when they were not asked for or the
  // media configuration cannot be read.
  const std::string& mediaLocation() const { return m_sMediaLocation; }
  const std::optional<NodeRegistrations>& registrations() const { return m_registrations; }

  // Where a DDB device is mounted now: the first mount of the live table
  // at a DDB layout path; empty when none.
  std::string DDBMountPath() const;
  // The member disks (device paths, sorted) of the discovered volume that
  // `device` names ("/dev/mapper/mpatha" or "mpatha"); empty for anything
  // that is no discovered volume.
  std::vector<std::string> MapMembers(const std::string& device) const;
  // True when a discovered volume has `device` among its members.
  bool IsMapMember(const std::string& device) const;
  // True when the device, or a partition of it, is the source of a live
  // mount, compared by device number (so /dev/sda1 is not taken for
  // /dev/sdaa, and two names of one device agree). False for a path that
  // names no block device.
  bool HoldsMount(const std::string& device) const;
  // The new disks and volumes of the delta that may be provisioned, in
  // delta order, disks first; a volume listed by its bare name is named
  // /dev/mapper/<name>. Members of a discovered volume and devices that
  // hold a mount are left out; *skipped (when not null) gets each with why.
  std::vector<std::string> ProvisionableNewDevices(std::vector<SkippedDevice>* skipped) const;
  // What provision --all-new takes: ProvisionableNewDevices, then every
  // discovered disk and volume that UseOf finds blank, new or not (after an
  // accepted discovery nothing is new). A foreign one goes to *skipped with
  // why; provisioned ones and map members are left out silently. *found
  // (when not null) says what the discovered devices are, "of the 3 it
  // found, 1 foreign, 2 provisioned, none blank", or "" when there were
  // none.
  std::vector<std::string> AllNewDevices(std::vector<SkippedDevice>* skipped,
                                         std::string* found) const;
  // Who `device` is: the discovered disk or map with its device number (or
  // its name), else the sysfs attributes of the block device it names.
  DeviceIdentity IdentityOf(const std::string& device) const;
  // What `device` (a discovered disk or map) is to the appliance: compared
  // by device number with the live mounts (a partition counts for its
  // disk) and the layout's fstab lines, else by what a content probe finds
  // on it (the only read of the device).
  DeviceUse UseOf(const std::string& device) const;
  // The whole block devices of the machine (/sys/block under the system
  // root) that are neither a discovered disk nor a discovered map, each
  // with why; loop, RAM and network block devices are left out.
  std::vector<UnlistedDevice> UnlistedBlockDevices() const;

 private:
  std::vector<DiscoveredDisk> m_disks;
  std::vector<DiscoveredVolume> m_volumes;
  std::vector<std::string> m_newDisks, m_newVolumes;
  std::list<ZnMntInfo> m_mounts;
  bool m_bMountsRead = false;
  std::list<ZnMntInfo> m_layoutFstab;
  bool m_bFstabRead = false;
  // Device numbers of the live mounts' sources and of their whole disks.
  std::set<uint64_t> m_mountedNumbers;
  std::map<std::string, StampValues> m_stamps;
  std::string m_sMediaLocation;
  std::optional<NodeRegistrations> m_registrations;
};

}  // namespace pbba

#endif  // PBBA_LINUX_APPLIANCESTATE_H_
