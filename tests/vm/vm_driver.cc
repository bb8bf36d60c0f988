// pbba_vm_driver: runs the library inside the test guest, the way the
// appliance set-up tool does, and prints what it did as one JSON object per
// line on standard output.
//
//   pbba_vm_driver [options] STEP...
//
// Options (before the steps):
//   --cfg DIR        base of the four manager directories: DIR/current,
//                    DIR/lastknown, DIR/delta, DIR/error
//   --instance NAME  media-configuration instance (default "Instance001")
//   --node NAME      node name given to Initialize (default "pbba-guest")
//   --media FILE     the instance's SQLite media-configuration database
// Steps, run in order by one manager in one process:
//   init             construct LumoraLinuxStorageManager (type 1) and
//                    Initialize; prints the new disks and volumes and what
//                    IsSSDDisk/IsPartOfVolume say about each new disk
//   ddb:DEV          ProcessDDBBlkDev(DEV)
//   datapath:DEV     ProcessDataPathBlkDev(DEV)
//   error            the manager's GetLastError text
//   media-setup:SRV  create the media database (when missing) with server
//                    name SRV and the node as a Ferrand node
//   media            the libraries, mount paths, disk devices and volumes
//                    the media database holds, one line each
// Exit status: 0 when every step returned 0, 1 when one threw or returned
// non-zero (the remaining steps are not run), 2 on a usage error.
#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <pbba/pbba.h>

namespace {

using json = nlohmann::ordered_json;

struct Options {
  std::string cfg = "/state/cfg";
  std::string instance = "Instance001";
  std::string node = "pbba-guest";
  std::string media;
  std::vector<std::string> steps;
};

void Emit(const json& record) { std::printf("%s\n", record.dump().c_str()); }

json ToJson(const std::list<std::string>& items) {
  json a = json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

int Usage(const char* why) {
  std::fprintf(stderr,
               "pbba_vm_driver: %s\n"
               "usage: pbba_vm_driver [--cfg DIR] [--instance NAME] [--node NAME] STEP...\n"
               "steps: init, ddb:DEV, datapath:DEV, error, media-setup:SERVER, media\n",
               why);
  return 2;
}

class Driver {
 public:
  explicit Driver(Options options) : options_(std::move(options)) {}

  // Runs one step; false when it failed (already reported).
  bool Run(const std::string& step) {
    json record = {{"step", step}};
    try {
      int rc = 0;
      if (step == "init") {
        rc = Init(record);
      } else if (step == "error") {
        if (!RequireManager(record)) return false;
        record["error"] = manager_->GetLastError();
      } else if (step.rfind("media-setup:", 0) == 0) {
        rc = MediaSetup(step.substr(12), record);
      } else if (step == "media") {
        rc = MediaList(record);
      } else if (step.rfind("ddb:", 0) == 0) {
        if (!RequireManager(record)) return false;
        rc = manager_->ProcessDDBBlkDev(step.substr(4));
      } else if (step.rfind("datapath:", 0) == 0) {
        if (!RequireManager(record)) return false;
        rc = manager_->ProcessDataPathBlkDev(step.substr(9));
      } else {
        Usage(("unknown step " + step).c_str());
        return false;
      }
      record["rc"] = rc;
      Emit(record);
      return rc == 0;
    } catch (const ZnException& e) {
      record["exception"] = "ZnException";
      record["function"] = e.getFunction();
      record["message"] = e.getMessage();
    } catch (const std::exception& e) {
      record["exception"] = "std::exception";
      record["message"] = e.what();
    }
    Emit(record);
    return false;
  }

 private:
  bool RequireManager(json& record) {
    if (manager_) return true;
    record["message"] = "no manager: run the init step first";
    Emit(record);
    return false;
  }

  int Init(json& record) {
    const std::string base = options_.cfg + "/";
    manager_ = std::make_unique<LumoraLinuxStorageManager>(base + "current", base + "lastknown",
                                                           base + "delta", base + "error",
                                                           STORAGE_TYPE_LUMORA_LINUX);
    uint32_t rc = manager_->Initialize(options_.instance, options_.node, base + "error");
    std::list<std::string> disks, volumes;
    manager_->GetNewDisks(disks);
    manager_->GetNewVolumes(volumes);
    record["new_disks"] = ToJson(disks);
    record["new_volumes"] = ToJson(volumes);
    json about = json::object();
    for (std::string d : disks) {
      about[d] = {{"ssd", manager_->IsSSDDisk(d)}, {"part_of_volume", manager_->IsPartOfVolume(d)}};
    }
    record["disks"] = about;
    return static_cast<int>(rc);
  }

  int MediaSetup(const std::string& server, json& record) {
    pbba::MediaConfigAdmin admin(options_.instance);
    int64_t nodeId = 0;
    if (!admin.CreateDatabase() || !admin.SetServerName(server) ||
        !admin.AddFerrandNode(options_.node, &nodeId)) {
      record["message"] = admin.LastError();
      return 1;
    }
    record["location"] = pbba::MediaConfigLocation(options_.instance);
    record["node_id"] = nodeId;
    return 0;
  }

  int MediaList(json& record) {
    pbba::MediaConfigAdmin admin(options_.instance);
    std::vector<pbba::MediaLibraryRecord> libraries;
    std::vector<pbba::MediaMountPathRecord> mountPaths;
    std::vector<pbba::MediaDiskDeviceRecord> devices;
    std::vector<pbba::MediaDiskVolumeRecord> volumes;
    if (!admin.ListLibraries(&libraries) || !admin.ListMountPaths(&mountPaths) ||
        !admin.ListDiskDevices(&devices) || !admin.ListDiskVolumes(&volumes)) {
      record["message"] = admin.LastError();
      return 1;
    }
    // one line per object, before the step's own line
    for (const auto& l : libraries) {
      Emit({{"media", "library"},
            {"id", l.id},
            {"name", l.name},
            {"alias", l.alias},
            {"type", l.type},
            {"dedup_location", l.dedupLocation}});
    }
    for (const auto& m : mountPaths) {
      Emit({{"media", "mount_path"},
            {"id", m.id},
            {"library_id", m.libraryId},
            {"name", m.name},
            {"device_id", m.foreignAgentId}});
    }
    for (const auto& d : devices) Emit({{"media", "disk_device"}, {"id", d.id}, {"kind", d.kind}});
    for (const auto& v : volumes) {
      Emit({{"media", "disk_volume"},
            {"id", v.id},
            {"node_id", v.nodeId},
            {"device_id", v.deviceId},
            {"path", v.volumePath}});
    }
    record["server"] = admin.GetServerName();
    return 0;
  }

  Options options_;
  std::unique_ptr<LumoraLinuxStorageManager> manager_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) break;
    if (i + 1 >= argc) return Usage(("missing value of " + a).c_str());
    if (a == "--cfg") {
      options.cfg = argv[++i];
    } else if (a == "--instance") {
      options.instance = argv[++i];
    } else if (a == "--node") {
      options.node = argv[++i];
    } else if (a == "--media") {
      options.media = argv[++i];
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  for (; i < argc; ++i) options.steps.push_back(argv[i]);
  if (options.steps.empty()) return Usage("no steps");
  if (!options.media.empty()) pbba::SetMediaConfigLocation(options.instance, options.media);
  Driver driver(options);
  for (const auto& step : options.steps) {
    if (!driver.Run(step)) return 1;
  }
  return 0;
}
