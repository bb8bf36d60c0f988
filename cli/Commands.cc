// The device and configuration commands of pbba: discover, plan, provision,
// mount-stamped and stamp show.
#include <pbba/discovery/ScsiEnumeration.h>
#include <pbba/discovery/StorageExplorer.h>
#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/media/MMInterface.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/ZNBlockDevParam.h>
#include <pbba/platform/ZNPlatformInfo.h>
#include <pbba/platform/ZnException.h>
#include <pbba/platform/ZnMntParser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/Output.h"
#include "cli/Progress.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pbba::cli {

namespace {

// Runs one storage operation per process through the library's manager and renders the outcome as
// text or JSON. The Run functions wrap their work in Guarded, which turns exceptions into an error
// report and a failing exit status. Planning and provisioning share MakePlan: the flags it obtains
// are shown, confirmed where formatting is due, and then passed unchanged to the provisioning
// call. ApplyGlobalOptions has to run before the others, since it sets the process-wide paths and
// fills in the node name they read. In JSON mode standard output is kept for the document, and
// progress goes to standard error.
constexpr uint32_t kDirMode = 0755;

// Strings read from devices, such as vendor or product names, may not be valid UTF-8. The replace
// handler substitutes the bad bytes, where the default handler would throw and lose the whole
// report.
void PrintJson(const json& j) {
  std::cout << j.dump(2, ' ', false, json::error_handler_t::replace) << std::endl;
}

// The Linux manager, with the one piece of state a command line needs to
// hand over between processes: the DDB mount path that a DataPath device's
// disk library is created with. Within one set-up process the DDB device's
// own provisioning records it; a pbba process finds the DDB device where an
// earlier one mounted it.
class CliStorageManager : public LumoraLinuxStorageManager {
 public:
  using LumoraLinuxStorageManager::LumoraLinuxStorageManager;
  const std::string& ddbMountPath() const { return m_sDDBMountPath; }
  // Set before a DataPath device is registered, because creating the disk library needs this path.
  // MakePlan fills it in only when it is still empty.
  void setDDBMountPath(const std::string& path) { m_sDDBMountPath = path; }

  // 1: the appliance's disk library exists; 0: it does not; -1: the media
  // configuration cannot tell (not initialised, not reachable). name gets
  // the library's name when it can be derived.
  int DiskLibraryState(std::string* name) {
    // Without a media interface the answer is unknown, and name is left as the caller passed it.
    if (!m_pMMInterface) return -1;
    try {
      *name = m_pMMInterface->getDiskLibraryName();
      return m_pMMInterface->PBBADiskLibraryExists() ? 1 : 0;
    } catch (const ZnException&) {
      return -1;
    }
  }
};

// The directories a command's manager works over. Only discover uses the
// configured ones; every other command takes a scratch set under /tmp that
// is removed afterwards, so plan and stamp show leave the configuration
// directories as they were.
class Directories {
 public:
  // With scratch false, root_ stays empty, and that is what keeps the destructor from deleting the
  // configured directories. Setting root_ on that path would remove the appliance's configuration
  // when the command ends.
  Directories(const GlobalOptions& g, bool scratch) {
    if (!scratch) {
      current = g.currentDir;
      lastKnown = g.lastKnownDir;
      delta = g.deltaDir;
      errors = g.errorDir;
      // The library makes each directory but not its parents (the defaults
      // share /var/lib/pbba/config). A parent that cannot be made shows as
      // the library's own failure to write there.
      for (const std::string* dir : {&current, &lastKnown, &delta, &errors}) {
        std::error_code ec;
        fs::path parent = fs::path(*dir).parent_path();
        if (!parent.empty()) fs::create_directories(parent, ec);
      }
      return;
    }
    char tmpl[] = "/tmp/pbba-cli.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) root_ = tmpl;
    current = root_ + "/current";
    // The live configuration is its own last known one here: it reads back
    // what was just written, so the error record holds no entry for a
    // missing snapshot that nobody asked about.
    lastKnown = current;
    delta = root_ + "/delta";
    errors = root_ + "/errors";
  }
  // The error_code overload is used because an exception leaving a destructor would end the
  // process. A scratch tree that cannot be removed is left behind silently.
  ~Directories() {
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }
  // A copy would share root_, and the first of the two to be destroyed would delete the tree while
  // the other still used it.
  Directories(const Directories&) = delete;
  Directories& operator=(const Directories&) = delete;

  std::string current, lastKnown, delta, errors;

 private:
  std::string root_;
};

// Parses the exception's message as an error record and prints it in the chosen format. The hint
// looks at the last entry only and appears in text mode. The return value is the exit status, so
// callers can return the call directly.
int Fail(const GlobalOptions& g, const ZnException& e) {
  ErrorReport report = ParseErrorRecord(e.getMessage());
  if (g.json) {
    PrintJson(ErrorReportJson(e.getFunction(), report, e.getMessage()));
  } else {
    PrintErrorReport(std::cerr, e.getFunction(), report, e.getMessage());
    if (!report.entries.empty() && report.entries.back().code == PBBA_DDB_MOUNT_PATH_INVALID) {
      std::cerr << "hint: the disk library does not exist yet and is created with the DDB "
                   "device's mount path: provision the DDB device first (pbba finds it "
                   "mounted under "
                << sDDBMountPathBaseDir << ")\n";
    }
  }
  return kExitFailed;
}

// Extra fields are merged into the JSON object first; ok and message are set afterwards, so they
// win over keys of the same name. Text mode prints the message alone and drops the extra fields.
int Fail(const GlobalOptions& g, const std::string& message, json extra = json::object()) {
  if (g.json) {
    json j = std::move(extra);
    j["ok"] = false;
    j["message"] = message;
    PrintJson(j);
  } else {
    std::cerr << "pbba: " << message << '\n';
  }
  return kExitFailed;
}

// Runs body, turning the library's exceptions into the error output.
template <typename Body>
int Guarded(const GlobalOptions& g, Body body) {
  // The order of the handlers matters: bad_alloc derives from std::exception, so it has to be
  // caught first to get its own message. ZnException has a separate handler because its function
  // name and error record are printed too.
  try {
    return body();
  } catch (const ZnException& e) {
    return Fail(g, e);
  } catch (const std::bad_alloc&) {
    return Fail(g, "out of memory");
  } catch (const std::exception& e) {
    return Fail(g, e.what());
  }
}

// Gives the content stored under key in dir, or an empty string when there is no such regular
// file. Callers rely on empty meaning absent: discovery tells a disk directory from a volume
// directory that way. The error_code overload makes a failing file check count as absent too.
std::string ReadValue(const std::string& dir, const char* key) {
  std::string value;
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(dir) / key, ec)) return value;
  CfgFileInterface store(dir, kDirMode);
  store.ReadFromFile(key, value);
  return value;
}

// A missing or non-numeric value gives 0, and parsing stops at the first character that is not a
// digit. Callers therefore cannot tell an absent value from a stored zero.
uint64_t ReadNumber(const std::string& dir, const char* key) {
  return std::strtoull(ReadValue(dir, key).c_str(), nullptr, 10);
}

// Divides by 1024 until the value drops below it: 1536 becomes "1.5 KiB" after one step, while
// 1023 stays "1023 B" with no decimals. The bound on u keeps the index inside the table, so sizes
// beyond PiB stay in PiB.
std::string HumanSize(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

// The *_in_volume lists read back split at white space ("mpatha:/dev/sdb",
// "/dev/sdc"); a word with a colon starts the next volume's entry.
std::vector<std::string> JoinVolumeEntries(const std::list<std::string>& words) {
  // The words "mpatha:/dev/sdb", "/dev/sdc", "mpathb:/dev/sdd" become two entries,
  // "mpatha:/dev/sdb /dev/sdc" and "mpathb:/dev/sdd". The first word opens an entry even without a
  // colon, since back() on an empty vector is undefined.
  std::vector<std::string> entries;
  for (const auto& w : words) {
    if (entries.empty() || w.find(':') != std::string::npos) {
      entries.push_back(w);
    } else {
      entries.back() += " " + w;
    }
  }
  return entries;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out.empty() ? "(none)" : out;
}

// Exact string comparison, so the value must be written the way the list writes it: a full device
// path, not a bare name.
bool Contains(const std::list<std::string>& list, const std::string& value) {
  for (const auto& v : list) {
    if (v == value) return true;
  }
  return false;
}

// Replaces the content of `to` with a copy of `from` (links copied as
// links: a volume's snapshot links to its member disks as ../sdX).
void CopyTree(const std::string& from, const std::string& to) {
  // The target is created first so that the comparison and the directory walk below have something
  // to look at. The equivalence check has to come before the clearing, because emptying the target
  // would otherwise destroy the source as well. It compares the directories themselves, so two
  // spellings of one path are caught.
  std::error_code ec;
  fs::create_directories(to, ec);
  if (fs::equivalent(from, to, ec)) {
    throw std::runtime_error(
        "--accept: the current and the last known configuration "
        "directories are the same (" +
        to + ")");
  }
  // Old entries go first, otherwise directories of disks that have since disappeared would survive
  // and still count as known. These calls throw on failure, and Guarded reports it.
  for (const auto& entry : fs::directory_iterator(to)) fs::remove_all(entry.path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace

// Lets the manager discover and compare, then walks the directory tree it wrote to describe each
// disk and volume. Table rows and JSON objects are collected in the same pass, and only one of the
// two forms is printed at the end.
int RunDiscover(const GlobalOptions& g, bool accept) {
  return Guarded(g, [&]() -> int {
    ProgressSink sink(nullptr, g.verbose, &std::cerr);
    Directories dirs(g, /*scratch=*/false);
    // Discovery needs no media configuration: a manager of another type than
    // the Lumora Linux one opens none.
    CliStorageManager mgr(dirs.current, dirs.lastKnown, dirs.delta, dirs.errors,
                          static_cast<StorageManagerType>(0));
    // The lists queried next and the files read from the current directory are the outcome of this
    // call, so it must come before them.
    mgr.Initialize(g.instance, g.nodeName, dirs.errors);

    std::list<std::string> newDisks, newVolumes;
    mgr.GetNewDisks(newDisks);
    mgr.GetNewVolumes(newVolumes);
    struct Delta {
      const std::string* name;
      std::vector<std::string> entries;
    };
    std::vector<Delta> deltas;
    for (const std::string* name :
         {&sNEW_DISKS, &sNEW_VOLUMES, &sNEW_DISKS_IN_VOLUME, &sMISSING_DISKS, &sMISSING_VOLUMES,
          &sMISSING_DISKS_IN_VOLUME}) {
      std::list<std::string> words;
      mgr.GetNewDrives(words, *name);
      // Only the two in-volume lists need their words regrouped by volume; in the others one word
      // is one entry.
      bool volumeEntries = *name == sNEW_DISKS_IN_VOLUME || *name == sMISSING_DISKS_IN_VOLUME;
      deltas.push_back({name, volumeEntries
                                  ? JoinVolumeEntries(words)
                                  : std::vector<std::string>(words.begin(), words.end())});
    }

    const std::string serial = ReadValue(dirs.current, BIOS_SERIAL_NUMBER);
    std::error_code ec;
    // The presence of the serial number file, not its content, decides whether there is a last
    // known configuration. Without this distinction a first run would report a mismatch against an
    // empty serial.
    const bool haveLastKnown =
        fs::is_regular_file(fs::path(dirs.lastKnown) / BIOS_SERIAL_NUMBER, ec);
    const std::string lastSerial = ReadValue(dirs.lastKnown, BIOS_SERIAL_NUMBER);

    json disks = json::array();
    Table diskTable({"DEVICE", "VENDOR", "PRODUCT", "SIZE", "TRANSPORT", "SSD", "IN-VOLUME",
                     "SYSTEM-MOUNT", "NEW"});
    json volumes = json::array();
    Table volumeTable({"VOLUME", "DEVICE", "SIZE", "MEMBERS", "NEW"});
    std::vector<fs::path> subdirs;
    for (const auto& entry : fs::directory_iterator(dirs.current)) {
      // is_directory follows links, so the explicit link test is needed to take only real
      // directories.
      if (entry.is_directory() && !entry.is_symlink()) subdirs.push_back(entry.path());
    }
    // Directory iteration has no defined order; sorting keeps the output stable between runs.
    std::sort(subdirs.begin(), subdirs.end());
    for (const auto& dir : subdirs) {
      const std::string d = dir.string();
      // A directory with a device path describes a disk. One without it is tried as a volume
      // further down, and skipped when it has no volume name either.
      std::string device = ReadValue(d, DEVICE_PATH);
      if (!device.empty()) {
        // For example, 2097152 blocks of 512 bytes are 1073741824 bytes, shown as "1.0 GiB". If
        // either value is missing the product is 0.
        const uint64_t bytes = ReadNumber(d, NUM_BLOCKS) * ReadNumber(d, BLOCK_SIZE);
        const bool ssd = mgr.IsSSDDisk(device);
        const bool inVolume = mgr.IsPartOfVolume(device);
        const bool system = mgr.ContainsSystemMountPath(device);
        const bool isNew = Contains(newDisks, device);
        disks.push_back({{"device", device},
                         {"vendor", ReadValue(d, VENDOR_ID)},
                         {"product", ReadValue(d, PRODUCT_ID)},
                         {"serial", ReadValue(d, SERIAL_NUM)},
                         {"uid", ReadValue(d, UID)},
                         {"size_bytes", bytes},
                         {"transport", ReadValue(d, SCSI_TRANSPORT)},
                         {"ssd", ssd},
                         {"in_volume", inVolume},
                         {"system_mount", system},
                         {"new", isNew}});
        diskTable.AddRow({device, ReadValue(d, VENDOR_ID), ReadValue(d, PRODUCT_ID),
                          HumanSize(bytes), ReadValue(d, SCSI_TRANSPORT), YesNo(ssd),
                          YesNo(inVolume), YesNo(system), YesNo(isNew)});
        continue;
      }
      std::string volume = ReadValue(d, PATH_NAME);
      if (volume.empty()) continue;
      // The list of new volumes is searched by mapper device path, so the full path is built
      // before the lookup.
      const std::string mapper = "/dev/mapper/" + volume;
      const bool isNew = Contains(newVolumes, mapper);
      // The snapshot links a volume's directory to each member disk's.
      std::vector<std::string> members;
      for (const auto& link : fs::directory_iterator(dir)) {
        if (!link.is_symlink()) continue;
        // The member's device comes from the linked directory's own device path file, not from the
        // name of the link. Links that lead to no such value are left out.
        std::string member = ReadValue(fs::canonical(link.path(), ec).string(), DEVICE_PATH);
        if (!member.empty()) members.push_back(member);
      }
      std::sort(members.begin(), members.end());
      volumes.push_back({{"name", volume},
                         {"device", mapper},
                         {"dm_name", ReadValue(d, MAPPER_NAME)},
                         {"size", ReadValue(d, PATH_SIZE)},
                         {"members", members},
                         {"new", isNew}});
      volumeTable.AddRow(
          {volume, mapper, ReadValue(d, PATH_SIZE), JoinWords(members), YesNo(isNew)});
    }

    ErrorReport notes = ParseErrorRecord(mgr.GetLastError());
    // Runs after the last known serial and the deltas have been read, so the report still
    // describes the differences that existed before acceptance. It also runs before anything is
    // printed: a failed copy produces an error and not a report claiming success.
    if (accept) CopyTree(dirs.current, dirs.lastKnown);

    if (g.json) {
      json delta = json::object();
      for (const auto& d : deltas) delta[*d.name] = d.entries;
      json mismatch = nullptr;
      // The current serial comes first: current "A1" and last known "B2" give "A1:B2". When they
      // agree, or there is nothing to compare with, the JSON value is null.
      if (haveLastKnown && lastSerial != serial) mismatch = serial + ":" + lastSerial;
      delta[sMISMATCHED_BIOS_SERIAL_NUM] = mismatch;
      json noteList = json::array();
      for (const auto& e : notes.entries) {
        noteList.push_back(
            {{"code", e.code}, {"description", e.description}, {"reason", e.reason}});
      }
      PrintJson({{"ok", true},
                 {"bios_serial", serial},
                 {"last_known", haveLastKnown},
                 {"disks", disks},
                 {"volumes", volumes},
                 {"delta", delta},
                 {"notes", noteList},
                 {"accepted", accept}});
      return kExitOk;
    }
    std::cout << "BIOS serial number: " << (serial.empty() ? "(none)" : serial) << "\n\n";
    std::cout << "Disks:\n";
    if (diskTable.empty()) {
      std::cout << "  (none)\n";
    } else {
      diskTable.Print(std::cout);
    }
    std::cout << "\nVolumes:\n";
    if (volumeTable.empty()) {
      std::cout << "  (none)\n";
    } else {
      volumeTable.Print(std::cout);
    }
    std::cout << "\nChanges since the last known configuration"
              << (haveLastKnown ? "" : " (there is none: everything is new)") << ":\n";
    Table deltaTable({"LIST", "ENTRIES"});
    for (const auto& d : deltas) deltaTable.AddRow({*d.name, JoinWords(d.entries)});
    deltaTable.AddRow({sMISMATCHED_BIOS_SERIAL_NUM, haveLastKnown && lastSerial != serial
                                                        ? serial + ":" + lastSerial
                                                        : "(none)"});
    deltaTable.Print(std::cout);
    // Notes are errors the library recorded without throwing. They are printed for information and
    // do not change the exit status.
    for (const auto& e : notes.entries) {
      std::cout << "note: error " << Hex(static_cast<uint64_t>(e.code)) << " (" << e.code
                << "): " << e.description << "; reason: " << e.reason << "\n";
    }
    if (accept) std::cout << "The current configuration is now the last known one.\n";
    return kExitOk;
  });
}

namespace {

// The stamp directory must be a real directory: reading a stamp never
// follows a link, and a mount path that does not exist is not created.
bool HasStampDirectory(const std::string& mountPath) {
  struct stat st;
  const std::string dir = mountPath + "/" + sBlkDevConfigDumpDir;
  // lstat describes a link itself, so a link in the final position fails the directory test. Links
  // earlier in the mount path are still followed.
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Anything other than "ddb" is taken as a DataPath device, so the role has to be checked before it
// gets here.
BlkDevType RoleType(const std::string& role) {
  return role == "ddb" ? BLKDEV_TYPE_DDB : BLKDEV_TYPE_DATAPATH;
}

// Where the DDB device is mounted now: the first mount directly under
// /DDBStorage/ in the live mount table; empty when none.
std::string FindDDBMountPath() {
  std::list<ZnMntInfo> mounts;
  ZnMntParser(sRunTimeMountPath).ParseMountPointInfo(mounts);
  for (const auto& m : mounts) {
    const std::string& mp = m.GetMountPoint();
    // "/DDBStorage/sdb" matches; "/DDBStorage/sdb/sub" does not, because of the slash after the
    // base directory, and the base directory itself fails the length test.
    if (mp.size() > sDDBMountPathBaseDir.size() && mp.rfind(sDDBMountPathBaseDir, 0) == 0 &&
        mp.find('/', sDDBMountPathBaseDir.size()) == std::string::npos) {
      return mp;
    }
  }
  return "";
}

std::string Describe(const BlockDevContent& c) {
  // Tested first so that a device that cannot be read is never described as blank.
  if (!c.readable) return "cannot be read" + (c.error.empty() ? "" : " (" + c.error + ")");
  std::string out;
  if (!c.type.empty()) {
    // Type "ext4" with usage "filesystem" and label "data" reads: ext4 file system labelled
    // "data". An empty usage is also called a file system, and other usages are called a
    // signature. A partition table is added after a semicolon when both are found.
    out = c.type + (c.usage == "filesystem" || c.usage.empty() ? " file system" : " signature");
    if (!c.label.empty()) out += " labelled \"" + c.label + "\"";
    if (!c.uuid.empty()) out += " (UUID " + c.uuid + ")";
  }
  if (c.hasPartitionTable) {
    out +=
        (out.empty() ? "" : "; ") + std::string("a ") + c.partitionTableType + " partition table";
  }
  return out.empty() ? "nothing recognisable (blank)" : out;
}

json ContentJson(const BlockDevContent& c) {
  return {{"readable", c.readable}, {"type", c.type},   {"label", c.label},
          {"uuid", c.uuid},         {"usage", c.usage}, {"partition_table", c.partitionTableType},
          {"error", c.error}};
}

// What staging and the stamp check decided for one device, and why.
struct Plan {
  std::string device;
  std::string role;
  std::string fileSystem;
  // Filled in by the library's stamp check, or all set to true for a refused format. Provisioning
  // passes them on as they are, so changing them after the plan is shown would run something the
  // user did not confirm.
  bool format = false, addToLibrary = false, dumpBlkDevInfo = false;
  // True only when the device needs no format and is found mounted. The two strings below are set
  // only in that case.
  bool staged = false;
  std::string stagedAt, stagedFs;
  std::string stamp;  // "valid", "invalid", "none" (not staged)
  std::vector<std::string> why;
  BlockDevContent content;
  bool formatRefused = false;  // the library refuses to format what it holds
  std::string refusal;
  // This path and the two library fields are filled in for DataPath devices only; for a DDB device
  // they keep their defaults.
  std::string ddbMountPath;
  std::string library;
  int libraryState = -1;  // as CliStorageManager::DiskLibraryState
  std::string mountedAt;  // where the device is mounted now, when not staged
  bool systemMount = false;

  // What the device holds, and where it is in use, for the plan and the
  // confirmation.
  std::string Holds() const {
    std::string text = Describe(content);
    if (!mountedAt.empty()) text += ", mounted at " + mountedAt;
    if (systemMount) text += ", on a disk that carries a system mount";
    return text;
  }

  // Values that do not apply become null instead of empty strings. The refusal text is present
  // only after a refusal, and the disk library fields only for a DataPath device. A library state
  // of -1 becomes null, 0 false and 1 true, so "unknown" is not mistaken for "absent".
  json ToJson() const {
    json j = {{"device", device},
              {"role", role},
              {"file_system", fileSystem},
              {"staged", staged},
              {"staging_mount_path", staged ? json(stagedAt) : json(nullptr)},
              {"stamp", stamp},
              {"why", why},
              {"format", format},
              {"register", addToLibrary},
              {"write_stamp", dumpBlkDevInfo},
              {"holds", ContentJson(content)},
              {"mounted_at", mountedAt.empty() ? json(nullptr) : json(mountedAt)},
              {"system_mount", systemMount},
              {"format_refused", formatRefused}};
    if (formatRefused) j["refusal"] = refusal;
    if (role == "datapath") {
      j["ddb_mount_path"] = ddbMountPath;
      j["disk_library"] = {{"name", library},
                           {"exists", libraryState < 0 ? json(nullptr) : json(libraryState == 1)}};
    }
    return j;
  }

  void Print(std::ostream& out) const {
    out << "Device " << device << ", role " << role << ", file system " << fileSystem << "\n";
    Table t({"STEP", "WILL RUN", "WHY"});
    std::string stageWhy = staged ? "mounted at " + stagedAt + " with " + stagedFs
                                  : "did not mount with " + fileSystem;
    t.AddRow({"staging", staged ? "done" : "failed", stageWhy});
    std::string formatWhy =
        format ? "not staged, so it is treated as a new device" : "its file system is kept";
    // A refused plan also has format set to true, so the refusal must override the ordinary text
    // here and in the rows that follow.
    if (formatRefused) formatWhy = "refused: " + refusal;
    t.AddRow({"format", formatRefused ? "refused" : YesNo(format), formatWhy});
    if (formatRefused) {
      t.AddRow({"mount", "no", "provisioning stops at the refused format"});
      t.AddRow({"fstab", "no", "provisioning stops at the refused format"});
    } else {
      t.AddRow(
          {"mount", "yes",
           "at its proper path" + std::string(staged ? " (moved from the staging mount)" : "")});
      t.AddRow({"fstab", "yes", "the entry is added or brought up to date"});
    }
    std::string stampWhy = stamp == "valid"     ? "a valid stamp of this appliance is on it"
                           : stamp == "invalid" ? "its stamp does not belong to this appliance"
                                                : "it carries no readable stamp";
    if (role == "datapath") {
      std::string regWhy = stampWhy;
      if (addToLibrary) {
        // The order of these cases matters. An existing library needs no DDB device, so a missing
        // DDB mount path counts only once the library is known to be absent, and an unknown state
        // must not be read as absent.
        if (libraryState == 1) {
          regWhy += "; disk library " + library + " exists";
        } else if (libraryState < 0) {
          regWhy += "; the media configuration cannot be read, so registration will fail";
        } else if (ddbMountPath.empty()) {
          regWhy += "; disk library " + library +
                    " does not exist and no DDB device is mounted to create it with, so "
                    "registration will fail";
        } else {
          regWhy +=
              "; disk library " + library + " will be created with the DDB at " + ddbMountPath;
        }
      }
      t.AddRow({"register", formatRefused ? "no" : YesNo(addToLibrary),
                formatRefused ? "provisioning stops at the refused format" : regWhy});
    } else {
      t.AddRow({"register", "no", "DDB devices are not registered"});
    }
    if (formatRefused) {
      t.AddRow({"stamp", "no", "provisioning stops at the refused format"});
    } else {
      t.AddRow({"stamp", YesNo(dumpBlkDevInfo), stampWhy});
    }
    t.Print(out);
    out << "Holds now: " << Holds() << "\n";
    if (!why.empty()) {
      out << "Details:\n";
      for (const auto& w : why) out << "  " << w << "\n";
    }
    // Planning does not unmount a device it has staged, so the user is told where it remains
    // mounted.
    if (staged) {
      out << "Staging mount left in place: " << stagedAt << "\n";
    }
  }
};

// Stages the device and checks its stamp exactly as the provisioning will,
// then explains the outcome.
// A device that could not be staged is probed before it is treated as new;
// when it still holds our file system, or cannot be read, the library
// refuses to format it and throws. A plan reports that refusal (its reason
// is the last entry of the record); a provisioning fails with it.
Plan MakePlan(CliStorageManager& mgr, ProgressSink& sink, const DeviceOptions& d,
              bool explainRefusal) {
  Plan p;
  p.device = d.device;
  p.role = d.role;
  p.fileSystem = mgr.GetFileSystem();
  // Drops whatever was logged during initialisation, so the details list only what was said about
  // this device.
  sink.ClearReasons();
  try {
    mgr.CalculateBlkDevConfigParams(d.device, RoleType(d.role), p.format, p.addToLibrary,
                                    p.dumpBlkDevInfo);
  } catch (const ZnException& e) {
    ErrorReport report = ParseErrorRecord(e.getMessage());
    // Only a format refusal from this one library function is turned into a plan, and only when
    // the caller asks for it. Any other failure is rethrown unchanged for Guarded to report.
    if (!explainRefusal || e.getFunction() != "StorageManager::CalculateBlkDevConfigParams" ||
        report.entries.empty() || report.entries.back().code != PBBA_FORMAT_BLKDEV_FAILED) {
      throw;
    }
    // These are the flags of a new device, the case in which the refusal arises. With format true
    // the code below treats the device as not staged and without a stamp.
    p.format = p.addToLibrary = p.dumpBlkDevInfo = true;
    p.formatRefused = true;
    p.refusal = report.entries.back().reason;
  }
  std::string at, fsType;
  // When a format is due, the mount table is not consulted here. A device that could not be staged
  // but is mounted somewhere is recorded as mountedAt further down, not as staged.
  p.staged = !p.format && mgr.IsBlkDevMounted(d.device, at, fsType);
  if (p.staged) {
    p.stagedAt = at;
    p.stagedFs = fsType;
  }
  // With format false, a stamp that must be written again means the existing one was not accepted.
  // "Invalid" is only provisional: it becomes "none" below when the staged file system has no
  // stamp directory.
  p.stamp = p.format ? "none" : (p.dumpBlkDevInfo ? "invalid" : "valid");
  // The filter compares literal message text, two phrases at the start of a line and one anywhere
  // in it, so it depends on the library's wording. A reworded message would show up among the
  // details.
  for (const auto& r : sink.reasons()) {
    // Keep the lines that explain; drop the bookkeeping ones.
    if (r.find("Succesfully") == 0 || r.find("Mounted BlkDev") == 0 ||
        r.find("is a valid PBBA Block Device") != std::string::npos) {
      continue;
    }
    p.why.push_back(r);
  }
  // Describes the content for the plan and the confirmation question; the flags above are already
  // settled and do not depend on it.
  p.content = GetBlockDevProbe()->ProbeContent(d.device);
  if (!p.staged) {
    std::string mountedAt, mountedFs;
    if (mgr.IsBlkDevMounted(d.device, mountedAt, mountedFs)) p.mountedAt = mountedAt;
  }
  std::string disk = d.device;
  p.systemMount = mgr.ContainsSystemMountPath(disk);
  // A stamp that failed a check (its log line says which) or none at all.
  if (p.stamp == "invalid" && !HasStampDirectory(p.stagedAt)) p.stamp = "none";
  if (d.role == "datapath") {
    // The path is stored in the manager, not only in the plan, because the same manager later
    // performs the registration.
    if (mgr.ddbMountPath().empty()) mgr.setDDBMountPath(FindDDBMountPath());
    p.ddbMountPath = mgr.ddbMountPath();
    p.libraryState = mgr.DiskLibraryState(&p.library);
  }
  return p;
}

bool Confirm(const Plan& p, const DeviceOptions& d, std::string* why) {
  if (d.yes) return true;
  // Without a terminal nobody can answer, so the function refuses at once and does not consume
  // piped input as if it were an answer.
  if (!isatty(STDIN_FILENO)) {
    *why = d.device + " would be formatted as " + p.fileSystem + " (it holds " + p.Holds() +
           "); standard input is not a terminal, so pass --yes to format";
    return false;
  }
  // The question goes to standard error, which keeps it out of a JSON document on standard output.
  std::cerr << d.device << " holds " << p.Holds() << ".\n"
            << "Format it as " << p.fileSystem
            << "? Everything on it is lost. Type yes: " << std::flush;
  // End of input leaves the answer empty, which counts as a refusal. Only the three spellings
  // tested below are accepted; a capital "Y" alone is not.
  std::string answer;
  std::getline(std::cin, answer);
  if (answer == "yes" || answer == "y" || answer == "YES") return true;
  *why = "not confirmed; " + d.device + " was not formatted";
  return false;
}

// The member order is needed: the manager is built from the directory paths, so dirs must be
// constructed first. Destruction runs in reverse, so the manager is gone before its scratch tree
// is removed.
struct Session {
  Directories dirs;
  CliStorageManager mgr;
  Session(const GlobalOptions& g, StorageManagerType type)
      : dirs(g, /*scratch=*/true),
        mgr(dirs.current, dirs.lastKnown, dirs.delta, dirs.errors, type) {}
};

}  // namespace

// Asks MakePlan to explain a refused format, so a refusal is a normal result here: the plan is
// printed, ok is true and the exit status is success. A script has to look at format_refused to
// notice it.
int RunPlan(const GlobalOptions& g, const DeviceOptions& d) {
  return Guarded(g, [&]() -> int {
    ProgressSink sink(g.json ? &std::cerr : &std::cout, g.verbose, &std::cerr);
    Session s(g, STORAGE_TYPE_LUMORA_LINUX);
    s.mgr.Initialize(g.instance, g.nodeName, s.dirs.errors);
    Plan p = MakePlan(s.mgr, sink, d, /*explainRefusal=*/true);
    if (g.json) {
      json j = p.ToJson();
      j["ok"] = true;
      PrintJson(j);
    } else {
      p.Print(std::cout);
    }
    return kExitOk;
  });
}

// Builds the plan, asks for confirmation if the device is to be formatted, runs the plan and
// reports where the device ended up. A refused format is an error here, since MakePlan is told to
// let the exception through.
int RunProvision(const GlobalOptions& g, const DeviceOptions& d) {
  return Guarded(g, [&]() -> int {
    ProgressSink sink(g.json ? &std::cerr : &std::cout, g.verbose, &std::cerr);
    Session s(g, STORAGE_TYPE_LUMORA_LINUX);
    s.mgr.Initialize(g.instance, g.nodeName, s.dirs.errors);
    if (!g.json) std::cout << "Provisioning " << d.device << " as " << d.role << "\n";
    Plan p = MakePlan(s.mgr, sink, d, /*explainRefusal=*/false);
    // A staged device keeps its file system, so it goes ahead without a question.
    if (p.format) {
      std::string why;
      if (!Confirm(p, d, &why)) {
        // The JSON error carries the full plan, so the caller can see what would have been done.
        json extra = p.ToJson();
        return Fail(g, why, extra);
      }
    }
    // The flags are the ones just shown (and confirmed): the provisioning
    // runs exactly the plan, without staging the device a second time.
    if (d.role == "ddb") {
      // This call takes no registration flag because DDB devices are not registered; the result
      // table shows "-" for them.
      s.mgr.ProcessNewDDBBlkDev(d.device, p.format, p.dumpBlkDevInfo);
    } else {
      s.mgr.ProcessNewDataPathBlkDev(d.device, p.format, p.addToLibrary, p.dumpBlkDevInfo);
    }
    std::string at, fsType;
    // Asks the library where the device is mounted now, so the report does not rest on the planned
    // path. If it is not found mounted, the strings stay empty.
    s.mgr.IsBlkDevMounted(d.device, at, fsType);
    if (g.json) {
      json steps = json::array();
      for (const auto& st : sink.steps())
        steps.push_back({{"step", st.step}, {"detail", st.detail}});
      json j = {{"ok", true},
                {"plan", p.ToJson()},
                {"steps", steps},
                {"mount_path", at},
                {"file_system", fsType}};
      PrintJson(j);
    } else {
      Table t({"DEVICE", "ROLE", "MOUNTED AT", "FORMATTED", "REGISTERED", "STAMPED"});
      t.AddRow({d.device, d.role, at, YesNo(p.format),
                d.role == "ddb" ? "-" : YesNo(p.addToLibrary), YesNo(p.dumpBlkDevInfo)});
      t.Print(std::cout);
    }
    return kExitOk;
  });
}

namespace {

// file points to the library's constant for the field's name, which serves as both JSON key and
// table label.
struct StampField {
  const std::string* file;
  std::string value;
};

// The single list behind both output forms, so a field added here appears in the table and in the
// JSON. Numbers are converted to text, which means JSON readers get strings for the ids as well.
std::vector<StampField> StampFields(BlkDevInfo& info) {
  return {
      {&sBlkDevMagicStr, info.getMagicStr()},
      {&sBlkDevVersion, std::to_string(info.getVersion())},
      {&sBlkDevName, info.getBlkDevName()},
      {&sBlkDevType, std::to_string(static_cast<uint32_t>(info.getBlkDevType()))},
      {&sBlkDevMountPath, info.getMountPath()},
      {&sBlkDevBiosSerial, info.getBiosSerialNum()},
      {&sBlkDevDiskLibrary, info.getDiskLibrary()},
      {&sBlkDevDiskLibraryType, std::to_string(info.getLibraryType())},
      {&sBlkDevDiskLibraryId, std::to_string(info.getLibraryId())},
      {&sBlkDevDeviceId, std::to_string(info.getDeviceId())},
      {&sBlkDevDeviceControllerId, std::to_string(info.getDeviceControllerId())},
      {&sBlkDevZellandId, std::to_string(info.getZellandId())},
      {&sBlkDevVantorName, info.getVantorName()},
      {&sBlkDevFRHostId, std::to_string(info.getFRHostId())},
  };
}

json StampJson(BlkDevInfo& info) {
  json j = json::object();
  for (const auto& f : StampFields(info)) j[*f.file] = f.value;
  return j;
}

void PrintStamp(std::ostream& out, BlkDevInfo& info) {
  Table t({"FIELD", "VALUE"});
  for (const auto& f : StampFields(info)) t.AddRow({*f.file, f.value});
  t.Print(out);
}

// Any value other than the two known roles is shown as "invalid", so a damaged or unset type can
// still be printed.
std::string RoleName(BlkDevType t) {
  return t == BLKDEV_TYPE_DDB ? "ddb" : t == BLKDEV_TYPE_DATAPATH ? "datapath" : "invalid";
}

}  // namespace

int RunStampShow(const GlobalOptions& g, const std::string& mountPath) {
  return Guarded(g, [&]() -> int {
    // Checked before the session is created and before the library is asked to read, so a wrong
    // path ends here with a clear message.
    if (!HasStampDirectory(mountPath)) {
      return Fail(g, "no stamp under " + mountPath + " (no directory " + mountPath + "/" +
                         sBlkDevConfigDumpDir + ")");
    }
    ProgressSink sink(nullptr, g.verbose, &std::cerr);
    // As in discovery, this manager type opens no media configuration. Initialize is not called
    // either: reading a stamp needs only the mount path.
    Session s(g, static_cast<StorageManagerType>(0));
    BlkDevInfo info;
    s.mgr.ReadBlkDevInfo("", mountPath, info);
    if (g.json) {
      PrintJson({{"ok", true}, {"mount_path", mountPath}, {"stamp", StampJson(info)}});
    } else {
      std::cout << "Stamp at " << mountPath << "/" << sBlkDevConfigDumpDir << " (role "
                << RoleName(info.getBlkDevType()) << "):\n";
      PrintStamp(std::cout, info);
    }
    return kExitOk;
  });
}

// Stages the device, reads its stamp, checks role and device name, then lets the library mount it
// where it belongs. The checks come before the mount because the library acts on what the stamp
// says, not on the device given on the command line.
int RunMountStamped(const GlobalOptions& g, const std::string& device) {
  return Guarded(g, [&]() -> int {
    ProgressSink sink(g.json ? &std::cerr : &std::cout, g.verbose, &std::cerr);
    Session s(g, STORAGE_TYPE_LUMORA_LINUX);
    s.mgr.Initialize(g.instance, g.nodeName, s.dirs.errors);
    std::string staging;
    // The real role is known only once the stamp has been read, and the stamp can be read only
    // after staging, so the device is staged as a DataPath device whatever it turns out to be.
    if (s.mgr.StageBlkDev(device, staging, BLKDEV_TYPE_DATAPATH) != 0) {
      return Fail(g, device + " could not be staged: it does not mount with " +
                         s.mgr.GetFileSystem() + "; see pbba plan");
    }
    BlkDevInfo info;
    s.mgr.ReadBlkDevInfo(device, staging, info);
    const BlkDevType role = info.getBlkDevType();
    if (role != BLKDEV_TYPE_DDB && role != BLKDEV_TYPE_DATAPATH) {
      // The device stays mounted at the staging path after this failure, which is why the message
      // names the path. The stamp is attached to the JSON error for diagnosis.
      return Fail(g, device + " carries no stamp with a valid role (staged at " + staging + ")",
                  {{"stamp", StampJson(info)}});
    }
    // The library mounts the device the stamp names; a stamp that names
    // another device (renamed since, or copied) must not move that one.
    if (info.getBlkDevName() != device) {
      return Fail(g,
                  "the stamp on " + device + " names " + info.getBlkDevName() +
                      "; not mounting another device (" + device + " is left staged at " + staging +
                      ")",
                  {{"stamp", StampJson(info)}});
    }
    // Discards the lines logged by staging and reading, so that the reasons collected next belong
    // to the validation alone.
    sink.ClearReasons();
    // The result is reported together with its reasons but does not stop the mount that follows.
    const bool valid = s.mgr.IsValidPBBABlkDev(device, info);
    std::vector<std::string> why;
    for (const auto& r : sink.reasons()) {
      if (r.find("is a valid PBBA Block Device") == std::string::npos) why.push_back(r);
    }
    int rc = s.mgr.MountPBBABlkDev(info, false);
    // The library can also signal failure through its return code, without an exception, so the
    // code is turned into an error here.
    if (rc != 0) return Fail(g, "MountPBBABlkDev returned " + std::to_string(rc));
    std::string at, fsType;
    s.mgr.IsBlkDevMounted(device, at, fsType);
    if (g.json) {
      PrintJson({{"ok", true},
                 {"device", device},
                 {"role", RoleName(role)},
                 {"valid", valid},
                 {"why", why},
                 {"mount_path", at},
                 {"stamp", StampJson(info)}});
    } else {
      std::cout << device << " (" << RoleName(role) << ") mounted at " << at << "\n";
      std::cout << "Stamp " << (valid ? "is valid for this appliance" : "does not validate")
                << "\n";
      for (const auto& w : why) std::cout << "  " << w << "\n";
    }
    return kExitOk;
  });
}

bool ApplyGlobalOptions(GlobalOptions& g) {
  if (!g.registry.empty()) SetRegistryPath(g.registry);
  // The location is set for the chosen instance, so the same instance name has to be passed on to
  // the commands.
  if (!g.mediaDb.empty()) SetMediaConfigLocation(g.instance, g.mediaDb);
  if (g.nodeName.empty()) {
    // The buffer is zeroed and its last byte withheld from gethostname, so even a truncated name
    // is terminated. If the call fails, the node name stays empty.
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) == 0) g.nodeName = host;
  }
  if (!g.simulate.empty()) {
    std::string error;
    // The error is printed here because this function runs outside Guarded. The false result tells
    // the caller not to start the command, which would otherwise work on the real machine.
    if (!StartSimulation(g.simulate, &error)) {
      std::cerr << "pbba: --simulate " << g.simulate << ": " << error << '\n';
      return false;
    }
  }
  return true;
}

}  // namespace pbba::cli
