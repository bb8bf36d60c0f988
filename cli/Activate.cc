// pbba activate: what the appliance runs at boot. Every stamped device is
// brought back at its path; the report says what was done to each one and
// what changed since the last known configuration.
#include <iostream>
#include <string>
#include <vector>

#include <pbba/linux/Activation.h>
#include <pbba/platform/Processors.h>

#include "cli/Cli.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Session.h"

using nlohmann::json;

namespace pbba::cli {

namespace {

// Any role other than the two known ones comes out as "-", in the table and in the JSON alike.
const char* RoleText(BlkDevType role) {
  return role == BLKDEV_TYPE_DDB ? "ddb" : role == BLKDEV_TYPE_DATAPATH ? "datapath" : "-";
}

// The separator goes in front of a word once something is in out, so no trailing comma has to be
// cut off: "sdb" and "sdc" give "sdb, sdc". An empty list gives "(none)", so a table cell is not
// left blank.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out.empty() ? "(none)" : out;
}

}  // namespace

// The whole command runs inside the callable handed to Guarded, and its return value is the exit
// status. Activate runs once; its report is then written either as one JSON document, which
// returns early, or as text.
int RunActivate(const GlobalOptions& g, const ActivateOptions& a) {
  return Guarded(g, [&]() -> int {
    LogEcho echo(g.verbose, &std::cerr);
    Directories dirs(g, /*scratch=*/false);
    ActivationOptions options;
    dirs.Fill(g, &options);
    options.waitSeconds = a.waitSeconds;
    options.devices = a.devices;
    // An event replaces the device list instead of adding to it, so a.devices is ignored here; the
    // parser already refuses the two together.
    if (!a.event.empty()) {
      options.event = true;
      options.devices = {a.event};
    }
    // 0, the default, means no --jobs was given and is replaced by the processor count, as a
    // negative number would be.
    options.jobs = a.jobs > 0 ? a.jobs : UsableProcessors();
    // The callback stays silent under --json because a progress line on standard output would
    // break the single JSON document. Under --quiet these lines are dropped too, but the tables
    // further down are still printed.
    options.onDevice = [&](const ActivatedDevice& d) {
      if (g.json || g.quiet) return;
      std::cout << d.device << ": " << ActivationOutcomeName(d.outcome)
                << (d.mountPath.empty() ? "" : " at " + d.mountPath) << "\n";
    };
    // Printed before Activate is called, so that the heading stands above the lines the callback
    // writes.
    if (!g.json && !g.quiet) {
      std::cout << (options.event ? "Activating " + a.event + "\n"
                                  : "Activating the appliance's stamped block devices\n");
    }
    // The answer of NeedsAttention is taken once and used for the JSON flags, the closing sentence
    // and the exit status, so these cannot disagree.
    const ActivationReport report = Activate(options);
    const bool attention = report.NeedsAttention();

    if (g.json) {
      json devices = json::array();
      for (const ActivatedDevice& d : report.devices) {
        devices.push_back({{"device", d.device},
                           {"name", d.name},
                           {"role", RoleText(d.role)},
                           {"outcome", ActivationOutcomeName(d.outcome)},
                           {"mount_path", d.mountPath},
                           {"stamp_name", d.stampName},
                           {"reason", d.reason},
                           {"copy_of", d.copyOf},
                           {"names", d.names}});
      }
      // Each delta list becomes a key of its own. The BIOS serial mismatch is a single value, not
      // a list, and is set after the loop, so it would replace a list of the same name.
      json delta = json::object();
      for (const auto& entry : report.delta) delta[entry.first] = entry.second;
      delta["bios_serial_mismatch"] = report.biosSerialMismatch;
      // Always there: "changed" false and empty values on the same head.
      const ActivationReport::BiosSerialChange none;
      // Both arms are const objects of one type, so change refers to the reported change or to
      // none without copying; none must therefore live until the JSON value below is built.
      const auto& change = report.biosSerialChange ? *report.biosSerialChange : none;
      const json serialChange = {{"changed", report.biosSerialChange.has_value()},
                                 {"from", change.from},
                                 {"to", change.to},
                                 {"stamped_for_this_machine", change.stampedForThisMachine}};
      PrintJson({{"ok", !attention},
                 {"needs_attention", attention},
                 {"registrations_checked", report.registrationsChecked},
                 {"media_unreachable", report.mediaUnreachable},
                 {"bios_serial_change", serialChange},
                 {"devices", devices},
                 {"delta", delta},
                 {"late_devices", report.lateDevices},
                 {"waited_seconds", report.waitedSeconds}});
      return attention ? kExitAttention : kExitOk;
    }
    std::cout << "\n";
    if (report.devices.empty()) {
      std::cout << "No stamped block device found.\n";
    } else {
      Table t({"DEVICE", "NAME", "ROLE", "OUTCOME", "MOUNTED AT", "WHY"});
      for (const ActivatedDevice& d : report.devices) {
        // The names are appended to the reason or to its placeholder: no reason and the names a
        // and b give "- (names: a, b)".
        std::string why = d.reason.empty() ? "-" : d.reason;
        if (!d.names.empty()) why += " (names: " + Joined(d.names) + ")";
        t.AddRow({d.device, d.name, RoleText(d.role), ActivationOutcomeName(d.outcome),
                  d.mountPath.empty() ? "-" : d.mountPath, why});
      }
      t.Print(std::cout);
    }
    std::cout << "\nChanges since the last known configuration:\n";
    Table dt({"LIST", "ENTRIES"});
    for (const auto& entry : report.delta) dt.AddRow({entry.first, Joined(entry.second)});
    // This row is added even when there is no mismatch, so the table has at least one row when the
    // delta holds no lists.
    dt.AddRow({"bios_serial_mismatch",
               report.biosSerialMismatch.empty() ? "(none)" : report.biosSerialMismatch});
    dt.Print(std::cout);
    if (!report.lateDevices.empty()) {
      std::cout << "\nNot there after waiting " << report.waitedSeconds
                << " s: " << Joined(report.lateDevices) << "\n";
    }
    if (!report.registrationsChecked) {
      std::cout << "\nThe media configuration cannot be reached (" << report.mediaUnreachable
                << "): devices were mounted on their stamps and /etc/fstab alone, their "
                   "registrations not checked; run pbba activate again once it answers.\n";
    }
    // The text mentions the serial number only when it changed, while the JSON carries the entry
    // either way. An empty serial on either side is shown as "(none)".
    if (report.biosSerialChange) {
      const auto& c = *report.biosSerialChange;
      const int n = c.stampedForThisMachine;
      std::cout << "\nThe BIOS serial number changed from "
                << Visible(c.from.empty() ? "(none)" : c.from) << " to "
                << Visible(c.to.empty() ? "(none)" : c.to)
                << " (the appliance's head was replaced?): " << n
                << (n == 1 ? " device was" : " devices were") << " stamped for this machine.\n";
    }
    // An event concerned one device, so the closing line speaks of that one; otherwise it speaks
    // of all stamped devices.
    if (options.event) {
      std::cout << (attention ? "\nLeft as it was, for a person to decide: see why above.\n"
                              : "\nIt is in place.\n");
    } else {
      std::cout
          << (attention
                  ? "\nSomething needs a person: see the devices refused, missing or copied.\n"
                  : "\nEvery stamped device is in place.\n");
    }
    return attention ? kExitAttention : kExitOk;
  });
}

}  // namespace pbba::cli
