/*
 * Takes one reading of an appliance's disks, volumes, mounts, fstab lines, stamps and media
 * registrations, and answers from it what a device is, how it is used and whether it can be
 * provisioned. ApplianceState::Read fills the members, and the const methods search them
 * afterwards. Several of those methods also consult device nodes, sysfs or the content probe when
 * called, so an answer can combine the stored reading with the machine's present condition.
 * Devices are matched by path text in some places and by block device number in others, where
 * aliases and partitions matter. AllNewDevices builds on ProvisionableNewDevices and UseOf.
 */
#include "pbba/linux/ApplianceState.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <set>

#include <pbba/discovery/ScsiEnumeration.h>
#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/linux/DeviceNaming.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/media/LumoraLinuxMMInterface.h>
#include <pbba/platform/DeviceNodes.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/SystemPaths.h>
#include <pbba/platform/ZNBlockDevParam.h>

#include "platform/Posix.h"

namespace pbba {
namespace {

constexpr uint32_t kDirMode = 0755;

// A direct child of base: a name after it that is not empty, "." or "..",
// and holds no separator (nor a NUL, which would end it for the kernel).
bool ChildOf(const std::string& path, const std::string& base) {
  // The size test also rules out an empty name, since path must be longer than base. The base has
  // to end in its separator: without it the remainder would begin with "/" and be refused below.
  if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0) return false;
  const std::string name = path.substr(base.size());
  return name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // Comparing sizes first keeps the unsigned subtraction from wrapping when text is shorter than
  // suffix.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> Listed(const std::list<std::string>& words) {
  return std::vector<std::string>(words.begin(), words.end());
}

// The first word of a small sysfs attribute; empty when it cannot be read.
std::string SysfsWord(const std::string& path) {
  detail::UniqueFd fd = detail::OpenRegularFile(path.c_str());
  std::string text, word;
  bool more = false;
  if (!fd.valid() || detail::ReadPrefix(fd.get(), 4096, &text, &more) != 0) return word;
  // The callback runs for later words too; the emptiness test makes the first one stick.
  detail::ForEachWord(text, [&word](std::string w) {
    if (word.empty()) word = std::move(w);
  });
  return word;
}

// A small sysfs attribute's text, white space at both ends dropped; empty
// when it cannot be read.
std::string SysfsText(const std::string& path) {
  detail::UniqueFd fd = detail::OpenRegularFile(path.c_str());
  std::string text;
  bool more = false;
  if (!fd.valid() || detail::ReadPrefix(fd.get(), 4096, &text, &more) != 0) return "";
  // Unlike SysfsWord this keeps inner spaces, which vendor and model texts can contain. For "  AB
  // C\n" first is 2 and the last kept character is at 5, so 4 characters remain: "AB C". Once
  // first is found, the search from the end must succeed as well.
  const size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// Whether the media configuration is there to ask: a server, or a
// database file that exists (asking would create a missing one).
bool MediaConfigPresent(const std::string& location) {
  struct stat st;
  return IsPostgresLocation(location) || stat(location.c_str(), &st) == 0;
}

// Yields nullopt when either list cannot be read, so a caller can tell a failed query from a node
// with no library, for which the result is present but libraryExists is not set here.
std::optional<NodeRegistrations> ReadRegistrations(const std::string& instance,
                                                   const std::string& nodeName) {
  // Reading only: the appliance state is what status and plan show.
  MediaConfigAdmin admin(instance, MediaAccess::kReadOnly);
  std::vector<MediaLibraryRecord> libraries;
  std::vector<MediaMountPathRecord> mountPaths;
  if (!admin.ListLibraries(&libraries) || !admin.ListMountPaths(&mountPaths)) return std::nullopt;
  NodeRegistrations r;
  r.libraryName = DiskLibraryNameOf(nodeName);
  // The library is found as the media interface finds it: a disk-array
  // library whose alias is the name.
  std::set<int64_t> own;
  // Several libraries may carry the alias. The location comes from the first one, while the ids of
  // all are gathered so that the mount paths of each are reported.
  for (const MediaLibraryRecord& l : libraries) {
    if (!l.diskArray || l.alias != r.libraryName) continue;
    if (!r.libraryExists) r.ddbLocation = l.dedupLocation;
    r.libraryExists = true;
    own.insert(l.id);
  }
  for (const MediaMountPathRecord& m : mountPaths) {
    if (own.count(m.libraryId) != 0) r.mountPaths.push_back(m.name);
  }
  return r;
}

StampValues ValuesOf(BlkDevInfo& info) {
  StampValues v;
  v.magic = info.getMagicStr();
  v.version = info.getVersion();
  v.name = info.getBlkDevName();
  v.role = info.getBlkDevType();
  v.mountPath = info.getMountPath();
  v.biosSerialNumber = info.getBiosSerialNum();
  v.diskLibrary = info.getDiskLibrary();
  v.libraryId = info.getLibraryId();
  v.libraryType = info.getLibraryType();
  v.deviceId = info.getDeviceId();
  v.deviceControllerId = info.getDeviceControllerId();
  v.zellandId = info.getZellandId();
  v.vantorName = info.getVantorName();
  v.hostId = info.getFRHostId();
  return v;
}

}  // namespace

// Under the mount path base a name with the staging suffix is excluded, so a direct child there is
// either a layout path or a staging path and never both. The suffix has no such meaning under the
// DDB base.
bool IsLayoutPath(const std::string& path) {
  if (ChildOf(path, sMountPathBaseDir)) return !EndsWith(path, sStagingPostFix);
  return ChildOf(path, sDDBMountPathBaseDir);
}

bool IsStagingPath(const std::string& path) {
  return ChildOf(path, sMountPathBaseDir) && EndsWith(path, sStagingPostFix);
}

// After the first test the path is known to be under one of the two bases, so failing the DDB test
// is enough to make it a data path.
BlkDevType LayoutRole(const std::string& path) {
  if (!IsLayoutPath(path)) return BLKDEV_TYPE_INVALID;
  return ChildOf(path, sDDBMountPathBaseDir) ? BLKDEV_TYPE_DDB : BLKDEV_TYPE_DATAPATH;
}

// lstat does not follow a link in the last component, so a symbolic link to a directory does not
// count as a stamp directory.
bool HasStampDirectory(const std::string& mountPath) {
  struct stat st;
  const std::string dir = mountPath + "/" + sBlkDevConfigDumpDir;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// kernelName is the name under /sys/block, such as "dm-0", not a /dev path. Each entry of its
// slaves directory is one member, and its state is read from the member's own device directory.
std::vector<MapMember> MapMembersOf(const std::string& kernelName) {
  std::vector<MapMember> out;
  DeviceNodes* nodes = GetDeviceNodes();
  for (const std::string& member :
       nodes->ListDirectory(SystemPath("/sys/block/" + kernelName + "/slaves"))) {
    std::string state = SysfsWord(SystemPath("/sys/block/" + member + "/device/state"));
    out.push_back({member, state.empty() ? "unknown" : state});
  }
  // Sorted by name so that the result does not depend on the order in which the directory is
  // listed.
  std::sort(out.begin(), out.end(),
            [](const MapMember& a, const MapMember& b) { return a.name < b.name; });
  return out;
}

// Resolves through the device number, so an alias such as /dev/mapper/x works as well as
// /dev/dm-0. The link /sys/dev/block/253:0 ends in the kernel name, for instance ".../block/dm-0",
// which gives "dm-0". Devices of other kinds, and failures at any step, give an empty string.
std::string DeviceMapperName(const std::string& device) {
  uint64_t number = 0;
  if (device.empty() || !GetDeviceNodes()->BlockDeviceNumber(device, &number)) return "";
  const std::string link = SystemPath("/sys/dev/block/" + std::to_string(major(number)) + ":" +
                                      std::to_string(minor(number)));
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const std::string path(target, static_cast<size_t>(n));
  // With no slash in the target, rfind gives npos, and adding 1 wraps to 0, which keeps the whole
  // text.
  const std::string name = path.substr(path.rfind('/') + 1);
  return name.compare(0, 3, "dm-") == 0 ? name : "";
}

// Sources are chosen by the options: a manager supplies disks, volumes and new devices from its
// live explorer; without one, the snapshot and delta directories are each read if given. Mounts
// and fstab are read in either case. A snapshot that fails to load leaves the disk and volume
// lists empty rather than failing the call.
ApplianceState ApplianceState::Read(const ApplianceStateOptions& options) {
  ApplianceState s;
  if (options.manager != nullptr) {
    StorageManager& mgr = *options.manager;
    s.m_disks = mgr.getLiveExplorer().GetDisks();
    s.m_volumes = mgr.getLiveExplorer().GetVolumes();
    std::list<std::string> words;
    mgr.GetNewDisks(words);
    s.m_newDisks = Listed(words);
    mgr.GetNewVolumes(words);
    s.m_newVolumes = Listed(words);
  } else if (!options.snapshotDir.empty()) {
    StorageExplorer snapshot(options.snapshotDir, kDirMode, NoDiscovery());
    if (snapshot.ExtractParams() == 0) {
      s.m_disks = snapshot.GetDisks();
      s.m_volumes = snapshot.GetVolumes();
    }
  }
  // Independent of the snapshot branch above: either directory may be given alone. A manager
  // overrides both, so live and saved new-device lists are not mixed.
  if (options.manager == nullptr && !options.deltaDir.empty()) {
    CfgFileInterface delta(options.deltaDir, kDirMode);
    std::list<std::string> words;
    delta.ReadFromFile(sNewDisks, words);
    s.m_newDisks = Listed(words);
    words.clear();
    delta.ReadFromFile(sNewVolumes, words);
    s.m_newVolumes = Listed(words);
  }

  // The flag separates an unreadable mount table from one without entries, since both can leave
  // the list empty.
  s.m_bMountsRead = ZnMntParser(sRunTimeMountPath).ParseMountPointInfo(s.m_mounts) == 0;
  std::list<ZnMntInfo> fstab;
  s.m_bFstabRead = ZnMntParser(sFstabPath).ParseMountPointInfo(fstab) == 0;
  // Only lines for layout paths are kept; UseOf relies on this and does not check the path of each
  // line again.
  for (ZnMntInfo& e : fstab) {
    if (IsLayoutPath(e.GetMountPoint())) s.m_layoutFstab.push_back(std::move(e));
  }

  // Both the mounted device and its whole disk are recorded. With /dev/sdb1 mounted, the numbers
  // of sdb1 and sdb go in, so HoldsMount answers true for /dev/sdb too. Entries whose backing
  // device has no block number, such as network or pseudo file systems, are passed over.
  DeviceNodes* nodes = GetDeviceNodes();
  for (const ZnMntInfo& m : s.m_mounts) {
    uint64_t number = 0;
    if (!nodes->BlockDeviceNumber(m.GetBackingDevice(), &number)) continue;
    s.m_mountedNumbers.insert(number);
    s.m_mountedNumbers.insert(nodes->WholeDisk(number));
  }

  // Stamps need a live manager, because the read goes through it. A path mounted more than once is
  // read once after a success; a failed read stores nothing, so a later entry for the same path is
  // tried again.
  if (options.manager != nullptr && options.readStamps) {
    for (const ZnMntInfo& m : s.m_mounts) {
      const std::string& path = m.GetMountPoint();
      if (m.IsPseudoFs() || m.IsSwap() || s.m_stamps.count(path) != 0) continue;
      if (!HasStampDirectory(path)) continue;
      BlkDevInfo info;
      if (options.manager->ReadBlkDevInfo("", path, info) == 0) s.m_stamps[path] = ValuesOf(info);
    }
  }

  // The location is stored even when nothing is found there, so the result can still name where
  // the configuration was looked for. Registrations then stay unset, as they also do when the
  // query fails.
  if (options.readRegistrations) {
    s.m_sMediaLocation = MediaConfigLocation(options.instance);
    if (MediaConfigPresent(s.m_sMediaLocation)) {
      s.m_registrations = ReadRegistrations(options.instance, options.nodeName);
    }
  }
  return s;
}

// Gives the first matching entry in mount table order, or an empty string when no DDB path is
// mounted.
std::string ApplianceState::DDBMountPath() const {
  for (const ZnMntInfo& m : m_mounts) {
    if (LayoutRole(m.GetMountPoint()) == BLKDEV_TYPE_DDB) return m.GetMountPoint();
  }
  return "";
}

// Accepts either the volume's device path or its name. An empty result can mean an unmatched
// volume or one without members.
std::vector<std::string> ApplianceState::MapMembers(const std::string& device) const {
  for (const DiscoveredVolume& v : m_volumes) {
    if (v.device == device || v.name == device) return v.members;
  }
  return {};
}

// Compares text only: device must be spelled as in the volumes' member lists, since no alias is
// resolved here.
bool ApplianceState::IsMapMember(const std::string& device) const {
  for (const DiscoveredVolume& v : m_volumes) {
    if (std::find(v.members.begin(), v.members.end(), device) != v.members.end()) return true;
  }
  return false;
}

// Compares device numbers, so any node or link leading to the device gives the same answer. A path
// that is no block device counts as holding nothing. The numbers date from Read, so later mounts
// are not seen.
bool ApplianceState::HoldsMount(const std::string& device) const {
  uint64_t number = 0;
  return GetDeviceNodes()->BlockDeviceNumber(device, &number) &&
         m_mountedNumbers.count(number) != 0;
}

std::string HumanSize(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // The bound of 5 keeps u inside the six units, so anything beyond 1024 PiB stays in PiB. For
  // 1536, one division gives 1.5 and "1.5 KiB"; 1023 is not divided and prints without a decimal
  // as "1023 B".
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

// Joins the known facts with commas and leaves out the empty ones, except size, which is reported
// as unknown. The byte count takes precedence over the size text. Names equal to the device or to
// the stable name are not repeated.
std::string DeviceIdentity::Describe() const {
  std::vector<std::string> parts;
  if (sizeBytes != 0) {
    parts.push_back(HumanSize(sizeBytes));
  } else if (!size.empty()) {
    parts.push_back(size);
  } else {
    parts.push_back("size unknown");
  }
  std::string what = vendor;
  if (!model.empty()) what += (what.empty() ? "" : " ") + model;
  if (volume) what = "multipath map" + (what.empty() ? "" : " of " + what);
  if (!what.empty()) parts.push_back(what);
  if (!serial.empty()) parts.push_back("serial " + serial);
  if (stable) {
    if (stableName != device) parts.push_back("stable name " + stableName);
  } else {
    parts.push_back("no stable name (" + stableNote + ")");
  }
  if (!discoveredAs.empty() && discoveredAs != device && discoveredAs != stableName) {
    parts.push_back("discovered as " + discoveredAs);
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Looks for the device among volumes, then disks, and asks the kernel only if neither knows it.
// The naming fields are set first, so they are filled on every return path, even for a device that
// does not exist.
DeviceIdentity ApplianceState::IdentityOf(const std::string& device) const {
  DeviceIdentity id;
  id.device = device;
  const DeviceNameChoice choice = ChooseDeviceName(device, DeviceNaming::kStable);
  id.stableName = choice.name;
  id.stable = choice.stable;
  id.stableNote = choice.note;

  DeviceNodes* nodes = GetDeviceNodes();
  uint64_t number = 0;
  const bool isNode = nodes->BlockDeviceNumber(device, &number);
  // Equal text matches even when the device node is gone. Otherwise both names must resolve to the
  // same device number, which lets a by-id link match the /dev/sdX path that discovery recorded.
  auto same = [&](const std::string& name) {
    if (name == device) return true;
    uint64_t n = 0;
    return isNode && nodes->BlockDeviceNumber(name, &n) && n == number;
  };
  auto diskOf = [&](const std::string& path) -> const DiscoveredDisk* {
    for (const DiscoveredDisk& d : m_disks) {
      if (d.devicePath == path) return &d;
    }
    return nullptr;
  };
  for (const DiscoveredVolume& v : m_volumes) {
    if (v.device.empty() || !same(v.device)) continue;
    id.discoveredAs = v.device;
    id.volume = true;
    id.size = v.size;
    // A map has no vendor, model or serial of its own in the volume record, so they come from the
    // first member that is also a discovered disk. If none is, only the volume's size text is
    // known.
    for (const std::string& member : v.members) {
      const DiscoveredDisk* d = diskOf(member);
      if (d == nullptr) continue;
      id.vendor = d->vendor;
      id.model = d->product;
      id.serial = d->serial;
      id.sizeBytes = d->SizeBytes();
      break;
    }
    return id;
  }
  for (const DiscoveredDisk& d : m_disks) {
    if (d.devicePath.empty() || !same(d.devicePath)) continue;
    id.discoveredAs = d.devicePath;
    id.vendor = d.vendor;
    id.model = d.product;
    id.serial = d.serial;
    id.sizeBytes = d.SizeBytes();
    return id;
  }
  if (!isNode) return id;
  // Not discovered: what the kernel says about the block device.
  const std::string sys = SystemPath("/sys/dev/block/" + std::to_string(major(number)) + ":" +
                                     std::to_string(minor(number)));
  const std::string sectors = SysfsWord(sys + "/size");
  // Digits only, and at most 18 of them, so stoull can neither fail to parse nor go out of range
  // and throw.
  if (!sectors.empty() && sectors.find_first_not_of("0123456789") == std::string::npos &&
      sectors.size() < 19) {
    // sysfs counts size in units of 512 bytes whatever the device's block size: 2097152 gives
    // 1073741824 bytes, or 1 GiB.
    id.sizeBytes = std::stoull(sectors) * 512;
  }
  // The probe opens the device itself: a size also where sysfs is not
  // the machine's (a simulated appliance).
  if (id.sizeBytes == 0) id.sizeBytes = GetBlockDevProbe()->ProbeContent(device).sizeBytes;
  id.vendor = SysfsText(sys + "/device/vendor");
  id.model = SysfsText(sys + "/device/model");
  id.serial = SysfsText(sys + "/device/serial");
  return id;
}

// AllNewDevices uses these names as keys for its counts and tests for "blank" by text, so a
// changed name must be changed there too. kUnknown leaves the switch and shares the final return
// with values outside the enumeration.
const char* DeviceUseStateName(DeviceUseState state) {
  switch (state) {
    case DeviceUseState::kProvisioned:
      return "provisioned";
    case DeviceUseState::kBlank:
      return "blank";
    case DeviceUseState::kForeign:
      return "foreign";
    case DeviceUseState::kMember:
      return "member";
    case DeviceUseState::kUnknown:
      break;
  }
  return "unknown";
}

// Checks run from the strongest evidence to the weakest, and the first to settle it wins: member
// of a map, mounted, named in a layout fstab line, then the content itself. The device is probed
// only when nothing else accounts for it, so a mounted or configured device is classed without
// looking at its content.
DeviceUse ApplianceState::UseOf(const std::string& device) const {
  DeviceUse use;
  for (const DiscoveredVolume& v : m_volumes) {
    if (std::find(v.members.begin(), v.members.end(), device) != v.members.end()) {
      use.state = DeviceUseState::kMember;
      use.why = "a path of " + v.device;
      return use;
    }
  }
  DeviceNodes* nodes = GetDeviceNodes();
  uint64_t number = 0;
  const bool isNode = nodes->BlockDeviceNumber(device, &number);
  // With partitions set, a source on a partition also names its whole disk: a mount of /dev/sdb1
  // counts as a use of /dev/sdb. The reverse does not hold, so asking about sdb1 does not match a
  // mount of sdb.
  auto names = [&](const std::string& source, bool partitions) {
    if (source == device) return true;
    uint64_t n = 0;
    if (!isNode || !nodes->BlockDeviceNumber(source, &n)) return false;
    return n == number || (partitions && nodes->WholeDisk(n) == number);
  };
  // The mount in effect at each path is the last of the table; a staging
  // mount is a plan's, not a use.
  std::string elsewhere;
  for (const ZnMntInfo& m : m_mounts) {
    const std::string& path = m.GetMountPoint();
    if (m.IsPseudoFs() || !names(m.GetBackingDevice(), true) || IsStagingPath(path)) continue;
    // A layout mount ends the search at once, while a mount elsewhere is only remembered. A device
    // mounted at /mnt and later in the table at a layout path is therefore provisioned, not
    // foreign.
    if (IsLayoutPath(path)) {
      use.state = DeviceUseState::kProvisioned;
      use.role = LayoutRole(path);
      use.mountPath = path;
      use.mounted = true;
      use.why = "mounted at its mount path";
      return use;
    }
    if (elsewhere.empty()) elsewhere = path;
  }
  if (!elsewhere.empty()) {
    use.state = DeviceUseState::kForeign;
    use.mountPath = elsewhere;
    use.mounted = true;
    use.why = "mounted at " + elsewhere;
    return use;
  }
  // Reached only when no mount of the device counted as a use. Partitions are not considered here:
  // the line must name this very device. mounted is left as it was, to tell this case from the one
  // above.
  for (const ZnMntInfo& line : m_layoutFstab) {
    if (!names(line.GetBackingDevice(), false)) continue;
    use.state = DeviceUseState::kProvisioned;
    use.role = LayoutRole(line.GetMountPoint());
    use.mountPath = line.GetMountPoint();
    use.why = "not mounted (its /etc/fstab line names it; pbba activate mounts it)";
    return use;
  }
  const BlockDevContent content = GetBlockDevProbe()->ProbeContent(device);
  // An unreadable device gets a reason but no state, so it is not taken for blank. Blank requires
  // all four signs to be absent: type, usage, partition table and an ambivalent probe result.
  if (!content.readable) {
    use.why = DescribeBlockDevContent(content, ContentWording::kUser);
  } else if (content.type.empty() && content.usage.empty() && !content.hasPartitionTable &&
             !content.ambivalent) {
    use.state = DeviceUseState::kBlank;
    use.why = "nothing recognisable on it";
  } else {
    use.state = DeviceUseState::kForeign;
    use.why = "holds " + DescribeBlockDevContent(content, ContentWording::kUser);
  }
  return use;
}

// Walks /sys/block and explains each device that is neither a discovered disk nor a discovered
// volume. Prefixes in the table are tried in order and the first match decides; "sd" and "dm-"
// names are handled apart because their reasons include details read from sysfs.
std::vector<UnlistedDevice> ApplianceState::UnlistedBlockDevices() const {
  static const struct {
    const char* prefix;
    const char* reason;  // "" to leave it out
  } kKinds[] = {
      {"loop", ""},
      {"ram", ""},
      {"zram", ""},
      {"nbd", ""},
      {"vd", "not SCSI (virtio-blk)"},
      {"xvd", "not SCSI (Xen virtual disk)"},
      {"nvme", "not SCSI (NVMe)"},
      {"mmcblk", "not SCSI (MMC/SD card)"},
      {"md", "not SCSI (Linux software RAID)"},
      {"sr", "an optical drive, not a disk"},
  };
  std::vector<UnlistedDevice> out;
  DeviceNodes* nodes = GetDeviceNodes();
  for (const std::string& name : nodes->ListDirectory(SystemPath("/sys/block"))) {
    const std::string device = "/dev/" + name;
    const std::string sys = SystemPath("/sys/block/" + name);
    auto listed = [&]() {
      for (const DiscoveredDisk& d : m_disks) {
        if (d.devicePath == device) return true;
      }
      // A volume may be recorded under a mapper path while sysfs lists it as dm-N, so the map's
      // own name is compared too. The emptiness test stops a device without a map name from
      // matching a volume whose name fields are empty.
      const std::string dmName = SysfsWord(sys + "/dm/name");
      for (const DiscoveredVolume& v : m_volumes) {
        if (v.device == device ||
            (!dmName.empty() && (dmName == v.mapperName || dmName == v.name))) {
          return true;
        }
      }
      return false;
    };
    if (listed()) continue;
    std::string reason = "not SCSI";
    bool known = false;
    for (const auto& kind : kKinds) {
      if (name.compare(0, std::char_traits<char>::length(kind.prefix), kind.prefix) == 0) {
        reason = kind.reason;
        known = true;
        break;
      }
    }
    if (known && reason.empty()) continue;
    if (!known && name.compare(0, 2, "sd") == 0) {
      std::string model = SysfsText(sys + "/device/vendor");
      const std::string product = SysfsText(sys + "/device/model");
      if (!product.empty()) model += (model.empty() ? "" : " ") + product;
      reason = "not the supported model" + (model.empty() ? "" : " (" + model + ")") +
               ": discovery keeps internal disks and external " +
               SupportedDiskTypes[0].m_sVendorId + " " + SupportedDiskTypes[0].m_sProductId +
               " only";
    } else if (!known && name.compare(0, 3, "dm-") == 0) {
      const std::string dmName = SysfsWord(sys + "/dm/name");
      reason = "a device-mapper device" + (dmName.empty() ? "" : " (" + dmName + ")") +
               " that is no multipath map";
    }
    out.push_back({device, reason});
  }
  return out;
}

// Begins with the provisionable entries of the new-device lists, then adds each discovered disk or
// volume that UseOf finds blank. Foreign devices are reported as skipped; members, provisioned and
// unknown ones are only counted. Entries are appended to skipped, whereas found is overwritten,
// and stays empty if nothing was discovered.
std::vector<std::string> ApplianceState::AllNewDevices(std::vector<SkippedDevice>* skipped,
                                                       std::string* found) const {
  std::vector<SkippedDevice> left;
  std::vector<std::string> out = ProvisionableNewDevices(&left);
  std::map<std::string, size_t> states;
  size_t discovered = 0, blank = 0;
  auto consider = [&](const std::string& device) {
    if (device.empty()) return;
    ++discovered;
    // Devices already accepted count as blank without another look at their content. This also
    // prevents a second entry in the result.
    if (std::find(out.begin(), out.end(), device) != out.end()) {
      ++blank;  // new, and provisionable
      return;
    }
    const DeviceUse use = UseOf(device);
    if (use.state == DeviceUseState::kBlank) ++blank;
    ++states[DeviceUseStateName(use.state)];
    // A device refused as new is still counted above, but is neither offered nor listed a second
    // time, even if its content looks blank.
    const bool isLeft = std::any_of(
        left.begin(), left.end(), [&device](const SkippedDevice& s) { return s.device == device; });
    if (isLeft) return;
    if (use.state == DeviceUseState::kBlank) {
      out.push_back(device);
    } else if (use.state == DeviceUseState::kForeign) {
      left.push_back({device, use.why});
    }
  };
  for (const DiscoveredDisk& d : m_disks) consider(d.devicePath);
  for (const DiscoveredVolume& v : m_volumes) consider(v.device);
  if (skipped != nullptr) skipped->insert(skipped->end(), left.begin(), left.end());
  if (found != nullptr) {
    found->clear();
    if (discovered != 0) {
      std::string counts;
      // The blank entry is passed over because the separate blank counter also includes devices
      // accepted from the new lists. Two paths of one blank map plus a provisioned disk give "of
      // the 4 it found, 2 member, 1 provisioned, 1 blank"; the map keeps the names in alphabetical
      // order.
      for (const auto& [name, n] : states) {
        if (name == "blank") continue;
        counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " " + name;
      }
      *found = "of the " + std::to_string(discovered) + " it found, " +
               (counts.empty() ? "" : counts + ", ") +
               (blank == 0 ? "none blank" : std::to_string(blank) + " blank");
    }
  }
  return out;
}

// Disks come before volumes, each in list order. Content is not examined here: a device is refused
// only for being a path of a map or for holding a mount. Pass null for skipped when the reasons
// are not wanted.
std::vector<std::string> ApplianceState::ProvisionableNewDevices(
    std::vector<SkippedDevice>* skipped) const {
  std::vector<std::string> out;
  for (const std::vector<std::string>* list : {&m_newDisks, &m_newVolumes}) {
    // Taken by copy because a bare name is rewritten to its path: "mpatha" becomes
    // "/dev/mapper/mpatha". The checks and both outputs then use the full path.
    for (std::string device : *list) {
      if (device.find('/') == std::string::npos) device = "/dev/mapper/" + device;
      std::string why;
      if (IsMapMember(device)) {
        why = "a member of a multipath volume";
      } else if (HoldsMount(device)) {
        why = "holds a mounted file system";
      }
      if (why.empty()) {
        out.push_back(device);
      } else if (skipped != nullptr) {
        skipped->push_back({device, why});
      }
    }
  }
  return out;
}

}  // namespace pbba
