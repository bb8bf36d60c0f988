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

json DeviceJson(const DeviceStatus& d) {
  json j = {{"mount_path", d.mountPath},
            {"role", RoleName(d.role)},
            {"mounted", d.mounted},
            {"in_fstab", d.inFstab},
            {"registered", d.registered ? json(*d.registered) : json(nullptr)},
            {"stamped", d.stamp.has_value()},
            {"problems", d.problems}};
  if (d.mounted) {
    j["device"] = d.device;
    j["fs_type"] = d.fsType;
    j["size_bytes"] = d.sizeBytes;
    j["used_bytes"] = d.usedBytes;
  }
  if (d.inFstab) j["fstab"] = {{"device", d.fstabDevice}, {"options", d.fstabOptions}};
  if (d.stamp) {
    j["stamp"] = {{"name", d.stamp->name},
                  {"mount_path", d.stamp->mountPath},
                  {"serial_number", d.stamp->biosSerialNumber},
                  {"disk_library", d.stamp->diskLibrary},
                  {"device_id", static_cast<uint32_t>(d.stamp->deviceId)}};
  }
  if (!d.paths.empty()) {
    json p = json::array();
    for (const auto& m : d.paths) p.push_back({{"disk", m.name}, {"state", m.state}});
    j["paths"] = p;
  }
  return j;
}

std::string Use(const DeviceStatus& d) {
  if (!d.mounted || d.sizeBytes == 0) return "-";
  const uint64_t gib = 1024ull * 1024 * 1024;
  return std::to_string(d.usedBytes * 100 / d.sizeBytes) + "% of " +
         (d.sizeBytes >= gib ? std::to_string(d.sizeBytes / gib) + " GiB"
                             : std::to_string(d.sizeBytes / (1024 * 1024)) + " MiB");
}

}  // namespace

int RunStatus(const GlobalOptions& g) {
  return Guarded(g, [&]() -> int {
    LogEcho echo(g.verbose, &std::cerr);
    Session s(g, static_cast<StorageManagerType>(0));
    StatusOptions options;
    options.instance = g.instance;
    options.nodeName = g.nodeName;
    const StatusReport report = Status(s.mgr, options);

    if (g.json) {
      json list = json::array();
      for (const DeviceStatus& d : report.devices) list.push_back(DeviceJson(d));
      PrintJson({{"ok", true},
                 {"agree", report.Agree()},
                 {"disagreements", report.disagreements},
                 {"media_configuration",
                  report.registrationsRead ? json(report.mediaLocation) : json(nullptr)},
                 {"devices", list}});
    } else if (report.devices.empty()) {
      std::cout << "No provisioned device: nothing under " << sDDBMountPathBaseDir << " or "
                << sMountPathBaseDir << " is mounted, in " << sFstabPath << " or registered.\n";
    } else {
      Table t(
          {"MOUNT PATH", "ROLE", "DEVICE", "USE", "FSTAB", "REGISTERED", "STAMP NAME", "PATHS"});
      for (const DeviceStatus& d : report.devices) {
        std::string paths;
        for (const auto& m : d.paths) paths += (paths.empty() ? "" : " ") + m.name + ":" + m.state;
        t.AddRow({d.mountPath, RoleName(d.role), d.mounted ? d.device : "(missing)", Use(d),
                  YesNo(d.inFstab), d.registered ? YesNo(*d.registered) : "?",
                  d.stamp ? d.stamp->name : "-", paths.empty() ? "-" : paths});
      }
      t.Print(std::cout);
      for (const DeviceStatus& d : report.devices) {
        for (const auto& p : d.problems) std::cout << d.mountPath << ": " << p << '\n';
      }
      if (!report.registrationsRead) {
        std::cout << "(media configuration " << report.mediaLocation
                  << " not readable: registrations unknown)\n";
      }
    }
    return report.Agree() ? kExitOk : kExitAttention;
  });
}

}  // namespace pbba::cli
