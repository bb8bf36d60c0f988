// Storage explorer: discovery of the live configuration, its snapshot, and
// the comparison of two configurations into delta files.
#include "pbba/discovery/StorageExplorer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <pbba/platform/FreshDirectory.h>
#include <pbba/platform/ZnProcess.h>

#include "discovery/DiscoveryDetail.h"

// Builds a picture of the machine's BIOS serial number, disks and multipath volumes, either by
// running system commands or by reading a snapshot directory, and compares two such pictures. The
// discovering constructor fills m_Disks and m_Volumes; DumpParams stores them and ExtractParams
// loads them again. Compare takes the live explorer as its object and the known one as its
// argument, and writes one delta file per kind of difference, under the names below.
// DeltaListEntries restores the entries of a list that was read back word by word, and
// PromoteSnapshot makes the current snapshot the last known one. The remaining functions answer
// lookups or explain which tools or values are not available.
const std::string sMISMATCHED_BIOS_SERIAL_NUM = "bios_serial_mismatch";
const std::string sMISSING_VOLUMES = "missing_volumes";
// Lines of this list and of sNEW_DISKS_IN_VOLUME hold a volume name, a colon and several disks.
// DeltaListEntries recognises the two by name, so a further list of that form must be added there.
const std::string sMISSING_DISKS_IN_VOLUME = "missing_disks_in_volume";
const std::string sMISSING_DISKS = "missing_disks";
const std::string sNEW_VOLUMES = "new_volumes";
const std::string sNEW_DISKS_IN_VOLUME = "new_disks_in_volume";
const std::string sNEW_DISKS = "new_disks";
const std::string sCHANGED_VOLUMES = "changed_volumes";
const std::string sCHANGED_DISKS = "changed_disks";

namespace {

constexpr int kLineBufferSize = 4096;

// Two blanks after grep: the command text is fixed.
const char kRhel67SerialCommand[] = "dmidecode -t 1 | grep  -e 'Serial Number' | awk '{print $3}'";
// After C++ unescaping the shell sees tr -d \", which strips the double quotes around the serial.
// head keeps the first match only.
const char kSles12Sp1SerialCommand[] =
    "hwinfo --bios 2>/dev/null | grep \"Serial:\" | head -n 1 | awk '{print $2}' | tr -d \\\"";
const char kMultipathDaemonCommand[] = "multipathd";
// awk yields the map name with its colon, "mpatha:", and cut leaves "mpatha", the form in which
// volumes are named and compared here.
const char kVolumeListCommand[] =
    "dmsetup table | grep multipath | awk '{print $1}' | cut -d ':' -f 1";

}  // namespace

// Runs no command and leaves both lists empty, for use with ExtractParams. Constructing m_CfgFile
// still creates cfgDir when it is missing.
StorageExplorer::StorageExplorer(const std::string& cfgDir, uint32_t mode, pbba::NoDiscovery)
    : m_sCfgDir(cfgDir), m_iMode(mode), m_Log(nullptr), m_CfgFile(cfgDir, mode) {
  pbba::detail::SetUpDiscoveryLog(m_Log, m_LogFile);
}

// Discovers in a fixed order: serial number, disks, multipath daemon, volumes. A step that fails
// is logged and ends the constructor, so results of earlier steps stay and later lists are empty;
// the caller gets no error from here.
StorageExplorer::StorageExplorer(const std::string& cfgDir, uint32_t mode)
    : m_sCfgDir(cfgDir), m_iMode(mode), m_Log(nullptr), m_CfgFile(cfgDir, mode) {
  const char* fn = "StorageExplorer::StorageExplorer";
  pbba::detail::SetUpDiscoveryLog(m_Log, m_LogFile);

  std::string command;
  const uint32_t platform = GetCurrentPlatform();
  // Every volume record made below, and each copy of one, takes this.
  const pbba::detail::DiscoveryScope scope(platform);
  if (platform == PLATFORM_RHEL67) {
    command = kRhel67SerialCommand;
    m_Log.DebugLvl(fn, 0, "Determined that platform as RHEL6.7");
  } else if (platform == PLATFORM_SLES12SP1) {
    command = kSles12Sp1SerialCommand;
    m_Log.DebugLvl(fn, 0, "Determined that platform as SLES12SP1");
  }
  m_Log.DebugLvl(fn, 0, "Will use command [%s] for extracting BIOS serial number", command.c_str());
  std::unique_ptr<pbba::CommandPipe> pipe = pbba::GetCommandRunner()->OpenPipe(command);
  if (!pipe) {
    m_Log.Error(fn, "Failed to run the command [%s]", command.c_str());
    return;
  }
  char line[kLineBufferSize];
  while (pipe->ReadLine(line, sizeof(line)) != nullptr) {
    m_sBiosSerialNum = line;  // the last line wins
    RemoveNewLine(m_sBiosSerialNum);
  }
  pipe->Close();

  std::string error;
  // Fills DiskInfoMap once per process. A second explorer therefore sees the same disks as the
  // first, although it lists the volumes afresh.
  if (EnumerateDisks(error) < 0) {
    m_Log.Error(fn, "Failed to enumerate disks on the system");
    return;
  }
  // The map is ordered by device path, so m_Disks is too.
  for (const auto& entry : DiskInfoMap) {
    const DiskBasicInfo& info = entry.second;
    Disk disk(m_sCfgDir, m_iMode, info.m_sDevicePath, info.m_sDeviceLocation, info.m_sVendorId,
              info.m_sProductId, info.m_sSerialNum, info.m_sUID, false, info.m_eTransportType);
    if (disk.IsSupportedDisk()) m_Disks.push_back(disk);
  }

  // Starting the daemon makes sure the maps exist; its output is not read.
  pipe = pbba::GetCommandRunner()->OpenPipe(kMultipathDaemonCommand);
  if (!pipe) {
    m_Log.Error(fn, "Failed to run the command [%s]", kMultipathDaemonCommand);
    return;
  }
  pipe->Close();

  // Has to follow the daemon start above, since dmsetup lists only maps that already exist.
  pipe = pbba::GetCommandRunner()->OpenPipe(kVolumeListCommand);
  if (!pipe) {
    m_Log.Error(fn, "Failed to run the command [%s]", kVolumeListCommand);
    return;
  }
  while (pipe->ReadLine(line, sizeof(line)) != nullptr) {
    std::string name = line;
    RemoveNewLine(name);
    Path volume(m_sCfgDir, m_iMode, name, true);
    if (volume.IsSupportedVolume()) m_Volumes.push_back(volume);
  }
  pipe->Close();
}

StorageExplorer::~StorageExplorer() {
  m_Volumes.clear();
  m_Disks.clear();
}

// Writes the serial first and stops if that fails, before any disk or volume is written.
// ExtractParams needs that file to accept the directory as a snapshot.
int32_t StorageExplorer::DumpParams() {
  int ret = m_CfgFile.WriteToFile(BIOS_SERIAL_NUMBER, m_sBiosSerialNum);
  if (ret < 0) {
    m_Log.Error("StorageExplorer::DumpParams", "Failed to write information to file [%s]",
                BIOS_SERIAL_NUMBER);
    return ret;
  }
  // Every record is written even after one failed, and the first failure is
  // the result: a snapshot that lacks a disk must not pass for a whole one
  // (the next run would report the disk as new).
  for (Disk& disk : m_Disks) {
    const int32_t result = disk.DumpParams();
    // Keeps the first failure: results 0, -2, -1 return -2.
    if (ret == 0 && result < 0) ret = result;
  }
  for (Path& volume : m_Volumes) {  // links to the disk directories above
    const int32_t result = volume.DumpParams();
    if (ret == 0 && result < 0) ret = result;
  }
  return ret;
}

// Replaces the contents with those of the snapshot in m_sCfgDir. If the serial file cannot be
// read, both lists stay empty and m_sBiosSerialNum keeps its former value.
int32_t StorageExplorer::ExtractParams() {
  m_Volumes.clear();
  m_Disks.clear();
  m_bSnapshotRead = false;
  int ret = m_CfgFile.ReadFromFile(BIOS_SERIAL_NUMBER, m_sBiosSerialNum);
  if (ret < 0) {
    m_Log.Error("StorageExplorer::ExtractParams", "Failed to read information from file [%s]",
                BIOS_SERIAL_NUMBER);
    return ret;
  }
  // Tells only that the serial was read; a directory listing below can still fail and return -1.
  m_bSnapshotRead = true;
  std::vector<std::string> names;
  if (!pbba::detail::ListDirectory(m_sCfgDir, DiskDeviceSelect, &names)) return -1;
  for (const std::string& name : names) {
    Disk disk(m_sCfgDir, m_iMode, name);
    disk.ExtractParams();
    m_Disks.push_back(disk);
  }
  // The filter takes what DiskDeviceSelect left, apart from the serial file, so each remaining
  // name is loaded as a volume.
  if (!pbba::detail::ListDirectory(m_sCfgDir, PathDeviceSelect, &names)) return -1;
  for (const std::string& name : names) {
    Path volume(m_sCfgDir, m_iMode, name, false);
    volume.ExtractParams();
    m_Volumes.push_back(volume);
  }
  return 0;
}

// Each record was given its directory when it was made, so all of them are told along with this
// object's own store. Existing files are not moved; call DumpParams to write to the new place.
int32_t StorageExplorer::SetNewCfgDir(const std::string& cfgDir, uint32_t mode) {
  m_sCfgDir = cfgDir;
  m_CfgFile.SetNewCfgDir(cfgDir, mode);
  for (Disk& disk : m_Disks) disk.SetNewCfgDir(cfgDir, mode);
  for (Path& volume : m_Volumes) volume.SetNewCfgDir(cfgDir, mode);
  return 0;
}

// For "mpatha" with sda and sdb the result is "mpatha:sda sdb ". It serves added disks as well as
// missing ones; a null name leaves the part before the colon empty.
std::string StorageExplorer::CreateMissingDiskStr(const char* name,
                                                  const std::list<std::string>& disks) {
  std::string entry = name != nullptr ? name : "";
  entry += ":";
  // Every disk is followed by one blank, the last one too; stored delta
  // files have that trailing blank.
  for (const std::string& disk : disks) entry += disk + " ";
  return entry;
}

// This object is the live side and other the known one. The six lists are written even when empty,
// which replaces the lists of an earlier comparison. A failed write does not stop the others; it
// makes the final result -1.
int32_t StorageExplorer::Compare(StorageExplorer& other, const std::string& deltaDir,
                                 uint32_t mode) {
  // Every file is written through a store of its own, which makes deltaDir
  // when it is missing. A list that cannot be written is removed, so that
  // no reader takes the list of an earlier comparison for this one's.
  int32_t result = 0;
  // Generic so that one helper serves both the serial text and the lists; the value's type picks
  // the WriteToFile overload.
  auto write = [&](const std::string& name, const auto& value) {
    CfgFileInterface store(deltaDir, mode);
    if (store.WriteToFile(name, value) == 0) return;
    // The removal is best effort: there may be no earlier file to remove, and the failed write is
    // reported either way.
    int ignored = 0;
    store.UnlinkFile(name, ignored);
    m_Log.Error("StorageExplorer::Compare", "Failed to write information to file [%s]",
                name.c_str());
    result = -1;
  };

  if (m_sBiosSerialNum != other.m_sBiosSerialNum) {
    // Live serial first, then the known one: "A1:B2" means that the machine now reports A1.
    write(sMISMATCHED_BIOS_SERIAL_NUM, m_sBiosSerialNum + ":" + other.m_sBiosSerialNum);
  }

  // The same matches as IsVolumePresent (first volume of a name) and
  // IsDiskPresent, indexed once so that large configurations compare in
  // linear time.
  auto volumesByName = [](std::list<Path>& volumes) {
    // The pointers lead into the list's own elements, so neither explorer's volumes may be
    // reloaded while the index is in use.
    std::unordered_map<std::string, Path*> index;
    for (Path& volume : volumes) index.emplace(volume.GetPathName(), &volume);
    return index;
  };
  // Disks are matched by uid and not by name, so a disk that moved from sda to sdb is neither
  // missing nor new. Several device names with one uid count as one disk: while one of them is
  // left, the others are not listed as missing.
  auto uidsOf = [](std::list<Disk>& disks) {
    std::unordered_set<std::string> uids;
    for (Disk& disk : disks) uids.insert(disk.GetUID());
    return uids;
  };
  const std::unordered_map<std::string, Path*> liveVolumes = volumesByName(m_Volumes);
  const std::unordered_map<std::string, Path*> knownVolumes = volumesByName(other.m_Volumes);

  std::list<std::string> entries;
  for (Path& volume : other.m_Volumes) {
    if (liveVolumes.count(volume.GetPathName()) == 0) entries.push_back(volume.GetPathName());
  }
  write(sMISSING_VOLUMES, entries);

  entries.clear();
  for (Path& volume : other.m_Volumes) {
    auto current = liveVolumes.find(volume.GetPathName());
    // A volume that is gone altogether is already in the missing volumes list, so its disks are
    // not repeated here.
    if (current == liveVolumes.end()) continue;
    std::list<std::string> delta;
    // The live volume is the object and the known one the argument. The new-disk pass below swaps
    // the two, and that swap is the only thing that tells missing from added.
    current->second->GetDeltaDisks(volume, delta);
    if (!delta.empty()) {
      entries.push_back(CreateMissingDiskStr(volume.GetPathName().c_str(), delta));
    }
  }
  write(sMISSING_DISKS_IN_VOLUME, entries);

  entries.clear();
  const std::unordered_set<std::string> liveUids = uidsOf(m_Disks);
  for (Disk& disk : other.m_Disks) {
    // The name comes from the known side, as the live side has no such disk; it is the name the
    // disk had in that configuration.
    if (liveUids.count(disk.GetUID()) == 0) entries.push_back(disk.GetDiskName());
  }
  write(sMISSING_DISKS, entries);

  entries.clear();
  for (Path& volume : m_Volumes) {
    if (knownVolumes.count(volume.GetPathName()) == 0) {
      // New volumes are listed with their device path, while missing volumes are listed by bare
      // name. Readers of the two files must expect the difference.
      entries.push_back("/dev/mapper/" + volume.GetPathName());
    }
  }
  write(sNEW_VOLUMES, entries);

  entries.clear();
  for (Path& volume : m_Volumes) {
    auto known = knownVolumes.find(volume.GetPathName());
    // The disks of an entirely new volume are not listed here, as the volume itself is in the list
    // above.
    if (known == knownVolumes.end()) continue;
    std::list<std::string> delta;
    known->second->GetDeltaDisks(volume, delta);
    if (!delta.empty()) {
      entries.push_back(CreateMissingDiskStr(volume.GetPathName().c_str(), delta));
    }
  }
  write(sNEW_DISKS_IN_VOLUME, entries);

  entries.clear();
  const std::unordered_set<std::string> knownUids = uidsOf(other.m_Disks);
  for (Disk& disk : m_Disks) {
    if (knownUids.count(disk.GetUID()) == 0) entries.push_back(disk.GetDiskName());
  }
  write(sNEW_DISKS, entries);
  return result;
}

// Sets *found only on a match, to the first volume of that name. The pointer is into m_Volumes and
// is no longer valid once ExtractParams clears the list.
bool StorageExplorer::IsVolumePresent(const std::string& name, Path** found) {
  for (Path& volume : m_Volumes) {
    if (volume.GetPathName() == name) {
      if (found != nullptr) *found = &volume;
      return true;
    }
  }
  return false;
}

bool StorageExplorer::IsDiskPresent(const std::string& uid) {
  for (Disk& disk : m_Disks) {
    if (disk.GetUID() == uid) return true;
  }
  return false;
}

bool StorageExplorer::IsDiskPathPresent(const std::string& devicePath) {
  for (Disk& disk : m_Disks) {
    if (disk.GetDiskName() == devicePath) return true;
  }
  return false;
}

// Returns -2 for an unknown name and leaves *pathId alone; a null pathId makes this a plain
// presence test.
int32_t StorageExplorer::GetVolumeUID(std::string name, uint32_t* pathId) {
  Path* volume = nullptr;
  if (!IsVolumePresent(name, &volume)) return -2;
  if (pathId != nullptr) *pathId = volume->GetPathID();
  return 0;
}

// Accepts a bare name or a path: "/dev/mapper/mpatha" is looked up as "mpatha". False can also
// mean that the volume is unknown.
bool StorageExplorer::IsSSDVolume(const std::string& path) {
  Path* volume = nullptr;
  if (!IsVolumePresent(pbba::detail::LastComponent(path), &volume)) return false;
  return volume->IsSSDVolume();
}

// Compares the whole name, without the shortening IsSSDVolume does. False covers an unknown disk
// too; only the log tells the cases apart.
bool StorageExplorer::IsSSDDisk(const std::string& devicePath) {
  for (Disk& disk : m_Disks) {
    if (disk.GetDiskName() == devicePath) return disk.IsSSDDisk();
  }
  m_Log.DebugLvl("StorageExplorer::IsSSDDisk", 0, "Disk [%s] is not found in list of disk devices",
                 devicePath.c_str());
  return false;
}

// Asks the volumes for the path and does not consult m_Disks, so a disk left out there can still
// be found here.
bool StorageExplorer::IsPartOfVolume(const std::string& devicePath) {
  for (Path& volume : m_Volumes) {
    if (volume.IsDiskPathPresent(devicePath)) {
      m_Log.DebugLvl("StorageExplorer::IsPartOfVolume", 0, "Disk [%s] is present in volume [%s]",
                     devicePath.c_str(), volume.GetPathName().c_str());
      return true;
    }
  }
  m_Log.DebugLvl("StorageExplorer::IsPartOfVolume", 0, "Disk [%s] is not part of any volume",
                 devicePath.c_str());
  return false;
}

std::string StorageExplorer::getBiosSerialNumber() const { return m_sBiosSerialNum; }

// Sorts the returned copies and leaves m_Disks in its own order. Names compare as text, so "sdaa"
// comes before "sdb".
std::vector<pbba::DiscoveredDisk> StorageExplorer::GetDisks() const {
  std::vector<pbba::DiscoveredDisk> disks;
  for (const Disk& disk : m_Disks) disks.push_back(disk.Describe());
  std::sort(
      disks.begin(), disks.end(),
      [](const pbba::DiscoveredDisk& a, const pbba::DiscoveredDisk& b) { return a.name < b.name; });
  return disks;
}

std::vector<pbba::DiscoveredVolume> StorageExplorer::GetVolumes() const {
  std::vector<pbba::DiscoveredVolume> volumes;
  for (const Path& volume : m_Volumes) volumes.push_back(volume.Describe());
  std::sort(volumes.begin(), volumes.end(),
            [](const pbba::DiscoveredVolume& a, const pbba::DiscoveredVolume& b) {
              return a.dumpName < b.dumpName;
            });
  return volumes;
}

// The list form of ReadFromFile splits at blanks, so "mpatha:sda sdb " comes back as "mpatha:sda"
// and "sdb". For the two per-volume lists the words are joined again into "mpatha:sda sdb"; for
// other lists each word is an entry.
std::vector<std::string> pbba::DeltaListEntries(const std::string& listName,
                                                const std::list<std::string>& words) {
  if (listName != sNEW_DISKS_IN_VOLUME && listName != sMISSING_DISKS_IN_VOLUME) {
    return std::vector<std::string>(words.begin(), words.end());
  }
  std::vector<std::string> entries;
  for (const std::string& word : words) {
    // A colon marks the start of an entry. The first word starts one even without a colon, because
    // back() needs an element to append to.
    if (entries.empty() || word.find(':') != std::string::npos) {
      entries.push_back(word);
    } else {
      entries.back() += " " + word;
    }
  }
  return entries;
}

// Copies into a fresh directory and lets Commit put it in place, so a copy that breaks off is not
// made in the last known configuration itself. Returns an empty string on success, otherwise the
// reason.
std::string pbba::PromoteSnapshot(const std::string& from, const std::string& to) {
  const std::string kept = "; the last known configuration " + to + " is left as it was";
  std::error_code ec;
  namespace fs = std::filesystem;
  // symlink_status does not follow links, so a link to a directory is refused just as a missing
  // path is.
  if (!fs::is_directory(fs::symlink_status(from, ec))) {
    return "the current configuration " + from + " is not a directory" + kept;
  }
  FreshDirectory fresh(to, 0755);
  if (!fresh.ok()) return fresh.error() + kept;
  // Volumes in a snapshot link to its disk directories; copy_symlinks keeps these as links instead
  // of following them. With ec given, errors of the copy are returned and not thrown.
  fs::copy(from, fresh.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return "copying " + from + ": " + ec.message() + kept;
  if (fresh.Commit() != 0) return fresh.error() + kept;
  return "";
}

namespace {

// A program of that name in one of the directories of $PATH.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // An unset and an empty PATH both fall back to this fixed list.
  std::string dirs = path != nullptr && *path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  // The equality lets a trailing empty entry be seen: for "/bin:" start becomes 5, the size, and
  // the empty name is tried as ".". After that start is 6 and the loop ends.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (access(((dir.empty() ? "." : dir) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Has to name the same platforms for which the discovering constructor chooses a serial command,
// since the messages below rely on it.
bool pbba::PlatformReadsBiosSerial() {
  const uint32_t platform = GetCurrentPlatform();
  return platform == PLATFORM_RHEL67 || platform == PLATFORM_SLES12SP1;
}

std::string pbba::BiosSerialUnreadReason() {
  if (PlatformReadsBiosSerial()) return "";
  return "it is read only on the platforms that define it (" + sRHEL6UP7 + ", by dmidecode), and " +
         sReleaseFile + " names none of them";
}

// Gives one message per program not found on PATH, in table order, and an empty vector when none
// is lacking. Programs sharing a package are reported separately, so a lack of multipath-tools can
// give two messages.
std::vector<std::string> pbba::MissingDiscoveryTools() {
  struct Tool {
    const char* program;
    const char* package;
    const char* without;
  };
  static const Tool kTools[] = {
      {"dmidecode", "dmidecode", "the BIOS serial number cannot be read"},
      {"multipath", "multipath-tools", "multipath volumes cannot be listed"},
      {"multipathd", "multipath-tools", "multipath volumes cannot be listed"},
      {"dmsetup", "dmsetup", "multipath volumes cannot be listed"},
  };
  std::vector<std::string> missing;
  // dmidecode is run only where the BIOS serial is read.
  const bool serial = PlatformReadsBiosSerial();
  for (const Tool& t : kTools) {
    if (!serial && std::string(t.program) == "dmidecode") continue;
    if (!OnPath(t.program)) {
      missing.push_back(std::string(t.program) + " is not installed (package " + t.package +
                        "): " + t.without);
    }
  }
  return missing;
}
