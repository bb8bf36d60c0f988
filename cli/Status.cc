// pbba status: every device this appliance provisioned, gathered from the
// three places that know about it (the mounted file systems and their
// stamps, /etc/fstab, and the mount paths registered in this node's disk
// library) and joined on the mount path, with what disagrees.
#include <iostream>
#include <string>

#include <pbba/linux/Status.h>

#include "cli/Cli.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Session.h"

using nlohmann::json;

namespace pbba::cli {

namespace {

// Builds one element of the "devices" array that RunStatus prints.
json DeviceJson(const DeviceStatus& d) {
  // Every field in every entry: what is not there is an empty value, never
  // a missing key or null.
  json paths = json::array();
  // Starting from json::array() makes a device without paths print []; a default-constructed json
  // would print null.
  for (const auto& m : d.paths) paths.push_back({{"disk", m.name}, {"state", m.state}});
  const StampValues none;
  const StampValues& stamp = d.stamp ? *d.stamp : none;
  // Two entries have three states, so they are words and not booleans. registered is "unknown"
  // while the optional is unset; stamped is "unknown" when there is no stamp but stampNotRead
  // gives a reason. The device and file system type are blanked unless mounted, and a negative
  // provisioned path count is written as 0.
  return {{"mount_path", d.mountPath},
          {"role", RoleName(d.role)},
          {"mounted", d.mounted},
          {"device", d.mounted ? d.device : ""},
          {"fs_type", d.mounted ? d.fsType : ""},
          {"size_bytes", d.sizeBytes},
          {"used_bytes", d.usedBytes},
          {"in_fstab", d.inFstab},
          {"fstab", {{"device", d.fstabDevice}, {"options", d.fstabOptions}}},
          {"registered", !d.registered   ? "unknown"
                         : *d.registered ? "yes"
                                         : "no"},
          {"stamped", d.stamp                   ? "yes"
                      : !d.stampNotRead.empty() ? "unknown"
                                                : "no"},
          {"stamp_not_read", d.stampNotRead},
          {"stamp",
           {{"name", stamp.name},
            {"mount_path", stamp.mountPath},
            {"serial_number", stamp.biosSerialNumber},
            {"disk_library", stamp.diskLibrary},
            {"device_id", d.stamp ? static_cast<uint32_t>(stamp.deviceId) : 0u}}},
          {"paths", paths},
          {"provisioned_paths", d.provisionedPaths < 0 ? 0 : d.provisionedPaths},
          {"map_health", MapHealthName(d.health)},
          {"problems", d.problems}};
}

// Passes on the whole names list, including the first entry, which the text output of RunStatus
// leaves out.
json WaitingJson(const WaitingDevice& w) {
  return {{"device", w.device},
          {"names", w.names},
          {"outcome", w.outcome},
          {"why", w.why},
          {"since", w.since}};
}

// A map's paths and its health: "sdc:running sdd:running (healthy)".
std::string PathsText(const DeviceStatus& d) {
  std::string paths;
  for (const auto& m : d.paths) paths += (paths.empty() ? "" : " ") + m.name + ":" + m.state;
  // The first number counts the paths listed, whatever their state: sdc alone on a map provisioned
  // with two gives "sdc:running (degraded: 1 of 2)". Other health values are shown by name, and a
  // device that is not a map gets no suffix.
  if (d.health == MapHealth::kDegraded) {
    paths += " (degraded: " + std::to_string(d.paths.size()) + " of " +
             std::to_string(d.provisionedPaths) + ")";
  } else if (d.health != MapHealth::kNotAMap) {
    paths += std::string(" (") + MapHealthName(d.health) + ")";
  }
  // Still empty only for a device that is not a map and lists no paths, since every other health
  // value has added a suffix.
  return paths.empty() ? "-" : paths;
}

// The USE column. The size test also guards the division below. Both divisions drop the remainder:
// 3 GiB used of 8 GiB shows "37% of 8 GiB", and a size of 1536 MiB shows as 1 GiB. Sizes below 1
// GiB are given in MiB.
std::string Use(const DeviceStatus& d) {
  if (!d.mounted || d.sizeBytes == 0) return "-";
  const uint64_t gib = 1024ull * 1024 * 1024;
  return std::to_string(d.usedBytes * 100 / d.sizeBytes) + "% of " +
         (d.sizeBytes >= gib ? std::to_string(d.sizeBytes / gib) + " GiB"
                             : std::to_string(d.sizeBytes / (1024 * 1024)) + " MiB");
}

}  // namespace

// The exit status says whether the sources agree, in both output forms; exceptions derived from
// std::exception leave through Guarded as a printed failure instead.
int RunStatus(const GlobalOptions& g, const StatusCommandOptions& o) {
  return Guarded(g, [&]() -> int {
    // The echo is given standard error, which leaves standard output to the report or the JSON
    // document.
    LogEcho echo(g.verbose, &std::cerr);
    Session s(g, static_cast<StorageManagerType>(0));
    StatusOptions options;
    options.instance = g.instance;
    options.nodeName = g.nodeName;
    // shown points into report.devices, so the report has to stay alive and unchanged until the
    // output is done.
    const StatusReport report = Status(s.mgr, options);
    const StatusSummary summary = report.Summary();
    // Taken from the full report, before --problems filters anything: the option shortens the list
    // but changes neither the counts nor the exit status.
    const int status = report.Agree() ? kExitOk : kExitAttention;
    // --problems: only what needs a person.
    std::vector<const DeviceStatus*> shown;
    for (const DeviceStatus& d : report.devices) {
      if (!o.problems || !d.problems.empty()) shown.push_back(&d);
    }

    // This branch returns before any text is written, so standard output holds a single document.
    // Waiting devices are listed in full even with --problems.
    if (g.json) {
      json list = json::array();
      for (const DeviceStatus* d : shown) list.push_back(DeviceJson(*d));
      json waiting = json::array();
      for (const WaitingDevice& w : report.waiting) waiting.push_back(WaitingJson(w));
      PrintJson({{"ok", status == kExitOk},
                 {"summary", summary.text},
                 {"device_count", summary.devices},
                 {"need_attention", summary.needAttention},
                 {"problems_only", o.problems},
                 {"media_configuration", report.mediaLocation},
                 {"registrations_read", report.registrationsRead},
                 {"not_read", report.notRead},
                 {"devices", list},
                 {"waiting", waiting}});
      return status;
    }
    std::cout << Visible(summary.text) << "\n";
    // Tests the report, not shown. With --problems and no device in trouble, neither this message
    // nor the table appears, and the summary line stands alone.
    if (report.devices.empty() && report.waiting.empty()) {
      std::cout << "Nothing under " << sDDBMountPathBaseDir << " or " << sMountPathBaseDir
                << " is mounted, in " << sFstabPath << " or registered.\n";
    } else if (!shown.empty()) {
      Table t(
          {"MOUNT PATH", "ROLE", "DEVICE", "USE", "FSTAB", "REGISTERED", "STAMP NAME", "PATHS"});
      for (const DeviceStatus* d : shown) {
        // The same three states as in the JSON: "?" is not known, and "-" under STAMP NAME means
        // there is no stamp.
        t.AddRow({d->mountPath, RoleName(d->role), d->mounted ? d->device : "(missing)", Use(*d),
                  YesNo(d->inFstab), d->registered ? YesNo(*d->registered) : "?",
                  d->stamp                  ? d->stamp->name
                  : d->stampNotRead.empty() ? "-"
                                            : "?",
                  PathsText(*d)});
      }
      t.Print(std::cout);
      // Problems follow the table on lines of their own because a device can have several; the
      // mount path ties them to its row.
      for (const DeviceStatus* d : shown) {
        for (const auto& p : d->problems) std::cout << d->mountPath << ": " << p << '\n';
      }
    }
    if (!report.waiting.empty()) {
      std::cout << "Waiting for a person (left by an activation):\n";
      for (const WaitingDevice& w : report.waiting) {
        std::string names;
        // Starts at 1, so the first name is left out. With one name or none the loop does not run
        // and the parentheses are dropped.
        for (size_t i = 1; i < w.names.size(); ++i)
          names += (names.empty() ? "" : ", ") + w.names[i];
        std::cout << "  " << Visible(w.device) << (names.empty() ? "" : " (" + Visible(names) + ")")
                  << ": " << Visible(w.outcome) << " since " << Visible(w.since) << ": "
                  << Visible(w.why) << "\n";
      }
    }
    for (const std::string& what : report.notRead) {
      std::cout << "Not read: " << Visible(what) << "\n";
    }
    return status;
  });
}

}  // namespace pbba::cli
