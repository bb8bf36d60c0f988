// pbba discover: the disks and volumes of the appliance, their flags, and
// what changed since the last known configuration.

#include <algorithm>
#include <iostream>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include <pbba/discovery/ScsiEnumeration.h>
#include <pbba/discovery/StorageExplorer.h>
#include <pbba/linux/ApplianceState.h>
#include <pbba/platform/FreshDirectory.h>
#include <pbba/platform/ZNPlatformInfo.h>

#include "cli/Cli.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Session.h"

using nlohmann::json;

namespace pbba::cli {

namespace {

// Joins with ", ", so {"a", "b"} gives "a, b". An empty list gives "(none)", which keeps a table
// cell from being blank; the JSON output uses the lists themselves instead.
std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out.empty() ? "(none)" : out;
}

// Matches the whole string exactly, so the caller must pass the device path in the same form as
// the manager's lists hold it.
bool Contains(const std::list<std::string>& list, const std::string& value) {
  for (const auto& v : list) {
    if (v == value) return true;
  }
  return false;
}

// Roles other than DDB and DataPath come out as "-", the table's sign for nothing. The result is a
// string literal, so nobody has to free it.
const char* RoleWord(const DeviceUse& use) {
  return use.role == BLKDEV_TYPE_DDB ? "ddb" : use.role == BLKDEV_TYPE_DATAPATH ? "datapath" : "-";
}

// A path can be known while nothing is mounted there, and the suffix tells the two apart: "/p" is
// in use, "/p (not mounted)" is only recorded.
std::string MountWord(const DeviceUse& use) {
  if (use.mountPath.empty()) return "-";
  return use.mountPath + (use.mounted ? "" : " (not mounted)");
}

// Gives the use of a disk or volume as an object that RunDiscover merges into the entry it has
// just appended. An invalid role becomes an empty string here, where the table shows "-".
json UseJson(const DeviceUse& use) {
  return {{"state", DeviceUseStateName(use.state)},
          {"role", use.role == BLKDEV_TYPE_INVALID ? "" : RoleWord(use)},
          {"mount_path", use.mountPath},
          {"mounted", use.mounted},
          {"state_why", use.why}};
}

}  // namespace

// Runs discovery into a fresh directory, puts it in place of the current snapshot, collects disks,
// volumes and changes, and then prints them as JSON or as text. Both forms are filled in the same
// loops so that they agree. Failures are thrown inside the function handed to Guarded, and nothing
// is printed as a result until all the data are gathered.
int RunDiscover(const GlobalOptions& g, bool accept) {
  return Guarded(g, [&]() -> int {
    LogEcho echo(g.verbose, &std::cerr);
    Directories dirs(g, /*scratch=*/false);
    // The snapshot is written into a fresh directory that then takes the
    // current one's place, so no disk or volume of an earlier run lingers.
    FreshDirectory fresh(dirs.current, 0755);
    // Discovery needs no media configuration: a manager of another type than
    // the Lumora Linux one opens none.
    LumoraLinuxStorageManager mgr(fresh.path(), dirs.lastKnown, dirs.delta, dirs.errors,
                                  static_cast<StorageManagerType>(0));
    mgr.Initialize(g.instance, g.nodeName, dirs.errors);
    // Commit has to follow Initialize, which fills the directory the manager was given. An
    // exception from Initialize skips it, so a failed discovery is not committed as the current
    // snapshot. --accept further down relies on dirs.current being the new one.
    if (fresh.Commit() != 0) {
      throw std::runtime_error("the new snapshot cannot replace " + dirs.current + ": " +
                               fresh.error());
    }

    std::list<std::string> newDisks, newVolumes;
    mgr.GetNewDisks(newDisks);
    mgr.GetNewVolumes(newVolumes);
    struct Delta {
      // Points at the list's name constant, which outlives this function; the name serves both as
      // JSON key and as table cell.
      const std::string* name;
      std::vector<std::string> entries;
    };
    std::vector<Delta> deltas;
    for (const std::string* name :
         {&sNEW_DISKS, &sNEW_VOLUMES, &sNEW_DISKS_IN_VOLUME, &sMISSING_DISKS, &sMISSING_VOLUMES,
          &sMISSING_DISKS_IN_VOLUME}) {
      std::list<std::string> words;
      // Despite its name this call also fetches the missing drives: the list is chosen by the name
      // passed in.
      mgr.GetNewDrives(words, *name);
      deltas.push_back({name, DeltaListEntries(*name, words)});
    }

    const std::string serial = mgr.getLiveExplorer().getBiosSerialNumber();
    // Without an earlier snapshot there is no serial number to compare, so lastSerial stays empty
    // and both outputs test this flag before they report a mismatch.
    const bool haveLastKnown = mgr.getLastKnownExplorer().HoldsSnapshot();
    const std::string lastSerial =
        haveLastKnown ? mgr.getLastKnownExplorer().getBiosSerialNumber() : "";

    ApplianceStateOptions read;
    read.manager = &mgr;
    const ApplianceState state = ApplianceState::Read(read);
    json disks = json::array();
    Table diskTable({"DEVICE", "VENDOR", "PRODUCT", "SIZE", "TRANSPORT", "SSD", "IN-VOLUME",
                     "SYSTEM-MOUNT", "NEW", "STATE", "ROLE", "MOUNT PATH"});
    for (const DiscoveredDisk& d : state.disks()) {
      std::string device = d.devicePath;
      // The device path is the key for every lookup below, so a disk without one is left out of
      // both the table and the JSON.
      if (device.empty()) continue;
      const uint64_t bytes = d.SizeBytes();
      const std::string transport = GetTransportTypeStr(d.transport);
      const bool ssd = mgr.IsSSDDisk(device);
      const bool inVolume = mgr.IsPartOfVolume(device);
      const bool system = mgr.ContainsSystemMountPath(device);
      const bool isNew = Contains(newDisks, device);
      const DeviceUse use = state.UseOf(device);
      disks.push_back({{"device", device},
                       {"vendor", d.vendor},
                       {"product", d.product},
                       {"serial", d.serial},
                       {"uid", d.uid},
                       {"size_bytes", bytes},
                       {"transport", transport},
                       {"ssd", ssd},
                       {"in_volume", inVolume},
                       {"system_mount", system},
                       {"new", isNew}});
      // Adds the state, role and mount keys to the entry just pushed. It must stay directly after
      // push_back, since back() means the last entry.
      disks.back().update(UseJson(use));
      diskTable.AddRow({device, d.vendor, d.product, HumanSize(bytes), transport, YesNo(ssd),
                        YesNo(inVolume), YesNo(system), YesNo(isNew), DeviceUseStateName(use.state),
                        RoleWord(use), MountWord(use)});
    }
    json volumes = json::array();
    Table volumeTable(
        {"VOLUME", "DEVICE", "SIZE", "MEMBERS", "NEW", "STATE", "ROLE", "MOUNT PATH"});
    for (const DiscoveredVolume& v : state.volumes()) {
      // A volume is skipped for want of a name, not of a device, while the new flag and the use
      // are looked up by its device.
      if (v.name.empty()) continue;
      const bool isNew = Contains(newVolumes, v.device);
      const DeviceUse use = state.UseOf(v.device);
      // The size is passed on as the text discovery holds, unlike a disk's, which is a byte count
      // in the JSON and goes through HumanSize only for the table.
      volumes.push_back({{"name", v.name},
                         {"device", v.device},
                         {"dm_name", v.mapperName},
                         {"size", v.size},
                         {"members", v.members},
                         {"new", isNew}});
      volumes.back().update(UseJson(use));
      volumeTable.AddRow({v.name, v.device, v.size, JoinWords(v.members), YesNo(isNew),
                          DeviceUseStateName(use.state), RoleWord(use), MountWord(use)});
    }

    json unlistedJson = json::array();
    const std::vector<UnlistedDevice> unlisted = state.UnlistedBlockDevices();
    for (const UnlistedDevice& u : unlisted) {
      unlistedJson.push_back({{"device", u.device}, {"reason", u.reason}});
    }
    // The reason is looked up only when no serial number was read, so a non-empty note always goes
    // with an empty number.
    const std::string serialWhy = serial.empty() ? BiosSerialUnreadReason() : "";

    // Taken before --accept, so the notes tell of discovery and not of the promotion. The text
    // output later removes an entry from this vector.
    std::vector<ErrorEntry> notes = EntriesOf(mgr.getErrorRecord().GetEntries());
    // With g.simulate set the check for tools is skipped and the list of warnings stays empty.
    const std::vector<std::string> missingTools =
        g.simulate.empty() ? MissingDiscoveryTools() : std::vector<std::string>();
    // Done after the changes and the last serial number were collected, so the report still
    // compares with the old configuration, and before any output, so a failed promotion throws
    // instead of printing a result that says accepted.
    if (accept) {
      const std::string failed = PromoteSnapshot(dirs.current, dirs.lastKnown);
      if (!failed.empty()) throw std::runtime_error("--accept: " + failed);
    }

    if (g.json) {
      json delta = json::object();
      for (const auto& d : deltas) delta[*d.name] = d.entries;
      std::string mismatch;
      // Written as live number, colon, last known number: live "A1" against last known "B2" gives
      // "A1:B2". If the live one could not be read the result is ":B2", which still counts as a
      // mismatch. An empty string means there is none.
      if (haveLastKnown && lastSerial != serial) mismatch = serial + ":" + lastSerial;
      delta[sMISMATCHED_BIOS_SERIAL_NUM] = mismatch;
      json noteList = json::array();
      for (const auto& e : notes) {
        noteList.push_back(
            {{"code", e.code}, {"description", e.description}, {"reason", e.reason}});
      }
      PrintJson({{"ok", true},
                 {"bios_serial", serial},
                 {"bios_serial_note", serialWhy},
                 {"not_listed", unlistedJson},
                 {"last_known", haveLastKnown},
                 {"disks", disks},
                 {"volumes", volumes},
                 {"delta", delta},
                 {"notes", noteList},
                 {"warnings", missingTools},
                 {"accepted", accept}});
      // The JSON form ends here, so standard output carries the one document and none of the text
      // below. Missing tools are part of it even with --quiet.
      return kExitOk;
    }
    std::cout << "BIOS serial number: "
              << (serial.empty() ? "(none)" + (serialWhy.empty() ? "" : ": " + serialWhy)
                                 : Visible(serial))
              << "\n\n";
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
    // The heading appears only when something was left out; the JSON has not_listed in any case,
    // empty if need be.
    if (!unlisted.empty()) {
      std::cout << "\nNot listed (discovery takes SCSI disks and multipath maps):\n";
      Table t({"DEVICE", "WHY"});
      for (const UnlistedDevice& u : unlisted) t.AddRow({u.device, u.reason});
      t.Print(std::cout);
    }
    std::cout << "\nChanges since the last known configuration"
              << (haveLastKnown ? "" : " (there is none: everything is new)") << ":\n";
    Table deltaTable({"LIST", "ENTRIES"});
    for (const auto& d : deltas) deltaTable.AddRow({*d.name, JoinWords(d.entries)});
    deltaTable.AddRow({sMISMATCHED_BIOS_SERIAL_NUM, haveLastKnown && lastSerial != serial
                                                        ? serial + ":" + lastSerial
                                                        : "(none)"});
    deltaTable.Print(std::cout);
    // Warnings go to standard error, and --quiet drops them; the notes below are part of the
    // report and are printed regardless.
    if (!g.quiet) {
      for (const auto& m : missingTools) std::cerr << "warning: " << m << "\n";
    }
    // A first discovery has no last known configuration to read: the
    // heading says "everything is new"; it is no error to show (the JSON
    // document keeps the library's record as it is).
    if (!haveLastKnown) {
      // Both the code and the reason must match, so only the failure to parse the last known
      // directory is dropped. A parse failure for another path is still shown, and so is this one
      // when a last known snapshot exists.
      notes.erase(std::remove_if(notes.begin(), notes.end(),
                                 [&](const ErrorEntry& e) {
                                   return e.code == PBBA_PARSE_CONFIG_FAILED &&
                                          e.reason == dirs.lastKnown;
                                 }),
                  notes.end());
    }
    for (const auto& e : notes) {
      // The code is shown in hexadecimal and again in decimal, so it can be searched for in either
      // form.
      std::cout << "note: error " << Hex(static_cast<uint64_t>(e.code)) << " (" << e.code
                << "): " << Visible(e.description) << "; reason: " << Visible(e.reason) << "\n";
    }
    if (accept) std::cout << "The current configuration is now the last known one.\n";
    return kExitOk;
  });
}

}  // namespace pbba::cli
