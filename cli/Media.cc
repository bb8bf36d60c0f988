// pbba media: the media configuration of one instance (server name, Ferrand
// nodes, and what provisioning registered in it).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include <pbba/platform/MediaConfig.h>

#include "cli/Cli.h"
#include "cli/Output.h"
#include "cli/Session.h"

using nlohmann::json;

namespace pbba::cli {

namespace {

int Failed(const GlobalOptions& g, const std::string& what, const std::string& why) {
  const std::string location = MediaConfigLocationText(MediaConfigLocation(g.instance));
  if (g.json) {
    PrintJson(ErrorJson(what + " (" + location + "): " + why));
  } else {
    std::cerr << "pbba: " << what << " (" << location << "): " << why << '\n';
  }
  return kExitFailed;
}

// Every command but init works on a database that media init made: a SQLite
// file that is not there is said to be missing, with what to run.
bool Missing(const GlobalOptions& g, int* status) {
  const std::string location = MediaConfigLocation(g.instance);
  struct stat st;
  // The order matters: a Postgres location is not a file path and must not reach stat, and errno
  // means something only after stat has failed. An error other than ENOENT, such as a denied
  // permission, returns false, so the command goes on and the database access itself reports the
  // problem.
  if (IsPostgresLocation(location) || stat(location.c_str(), &st) == 0 || errno != ENOENT) {
    return false;
  }
  *status = Failed(g, "the media configuration does not exist yet; create it with pbba media init",
                   "no such file");
  return true;
}

int Done(const GlobalOptions& g, json j, const std::string& text) {
  if (g.json) {
    j["ok"] = true;
    j["database"] = MediaConfigLocationText(MediaConfigLocation(g.instance));
    PrintJson(j);
  } else {
    std::cout << text << '\n';
  }
  return kExitOk;
}

}  // namespace

int RunMediaInit(const GlobalOptions& g, bool rowSecurity) {
  MediaConfigAdmin admin(g.instance);
  if (!admin.CreateDatabase())
    return Failed(g, "cannot create the media configuration", admin.LastError());
  if (rowSecurity && !admin.EnableRowSecurity())
    return Failed(g, "cannot set up row-level security", admin.LastError());
  return Done(
      g, {{"schema_version", admin.GetSchemaVersion()}, {"row_security", rowSecurity}},
      "Media configuration ready: " + MediaConfigLocationText(MediaConfigLocation(g.instance)) +
          (rowSecurity ? " (each appliance's role keeps to its own rows)" : ""));
}

int RunMediaServer(const GlobalOptions& g, const std::string& name) {
  // Missing has already printed the error when it returns true, so its status is passed on as it
  // is. Checking first also means the user is told to run media init before a MediaConfigAdmin is
  // set up.
  if (int status = 0; Missing(g, &status)) return status;
  MediaConfigAdmin admin(g.instance);
  if (!admin.SetServerName(name)) return Failed(g, "cannot set the server name", admin.LastError());
  return Done(g, {{"server", name}}, "Media management server: " + name);
}

int RunMediaAddNode(const GlobalOptions& g, const std::string& name, const std::string& role) {
  if (int status = 0; Missing(g, &status)) return status;
  MediaConfigAdmin admin(g.instance);
  int64_t id = 0;
  if (!role.empty() && !admin.BindNodeRole(name, role)) {
    return Failed(g, "cannot bind the node to role " + role, admin.LastError());
  }
  if (!admin.AddFerrandNode(name, &id)) return Failed(g, "cannot add the node", admin.LastError());
  json j = {{"node", name}, {"id", id}, {"role", role}};
  return Done(g, j,
              "Ferrand node " + name + " (id " + std::to_string(id) + ")" +
                  (role.empty() ? "" : ", database role " + role));
}

int RunMediaShow(const GlobalOptions& g) {
  if (int status = 0; Missing(g, &status)) return status;
  MediaConfigAdmin admin(g.instance, MediaAccess::kReadOnly);
  std::vector<MediaNodeRecord> nodes;
  std::vector<MediaLibraryRecord> libraries;
  std::vector<MediaMountPathRecord> mountPaths;
  std::vector<MediaDiskVolumeRecord> volumes;
  if (!admin.ListNodes(&nodes) || !admin.ListLibraries(&libraries) ||
      !admin.ListMountPaths(&mountPaths) || !admin.ListDiskVolumes(&volumes)) {
    const std::string location = MediaConfigLocation(g.instance);
    const bool denied =
        !IsPostgresLocation(location) && access(location.c_str(), R_OK) != 0 && errno == EACCES;
    return Failed(g, "cannot read the media configuration",
                  admin.LastError() + (denied ? "; root is needed to read it" : ""));
  }
  const std::string server = admin.GetServerName();
  if (g.json) {
    json jn = json::array(), jl = json::array(), jm = json::array(), jv = json::array();
    for (const auto& n : nodes) jn.push_back({{"id", n.id}, {"name", n.name}});
    for (const auto& l : libraries) {
      jl.push_back({{"id", l.id},
                    {"name", l.name},
                    {"alias", l.alias},
                    {"type", l.type},
                    {"disk_array", l.diskArray},
                    {"low_watermark", l.lowWatermark},
                    {"dedup_location", l.dedupLocation}});
    }
    for (const auto& m : mountPaths) {
      jm.push_back({{"id", m.id},
                    {"library_id", m.libraryId},
                    {"name", m.name},
                    {"type", m.type},
                    {"device_id", m.foreignAgentId}});
    }
    for (const auto& v : volumes) {
      jv.push_back({{"id", v.id},
                    {"node_id", v.nodeId},
                    {"device_id", v.deviceId},
                    {"volume", v.volumePath},
                    {"detected", v.detected}});
    }
    return Done(g,
                {{"server", server},
                 {"schema_version", admin.GetSchemaVersion()},
                 {"nodes", jn},
                 {"libraries", jl},
                 {"mount_paths", jm},
                 {"device_controllers", jv}},
                "");
  }
  std::cout << "Media configuration: " << MediaConfigLocationText(MediaConfigLocation(g.instance))
            << "\n";
  std::cout << "Server: " << (server.empty() ? "(not set)" : server) << "\n\nFerrand nodes:\n";
  Table tn({"ID", "NAME"});
  for (const auto& n : nodes) tn.AddRow({std::to_string(n.id), n.name});
  tn.Print(std::cout);
  std::cout << "\nDisk libraries:\n";
  Table tl({"ID", "ALIAS", "TYPE", "DISK-ARRAY", "DEDUP LOCATION"});
  for (const auto& l : libraries) {
    tl.AddRow({std::to_string(l.id), l.alias.empty() ? l.name : l.alias, std::to_string(l.type),
               YesNo(l.diskArray), l.dedupLocation});
  }
  tl.Print(std::cout);
  std::cout << "\nMount paths:\n";
  Table tm({"ID", "LIBRARY", "MOUNT PATH", "TYPE", "DEVICE ID"});
  for (const auto& m : mountPaths) {
    tm.AddRow({std::to_string(m.id), std::to_string(m.libraryId), m.name, std::to_string(m.type),
               std::to_string(m.foreignAgentId)});
  }
  tm.Print(std::cout);
  std::cout << "\nDevice controllers:\n";
  Table tv({"ID", "NODE", "DEVICE ID", "VOLUME"});
  for (const auto& v : volumes) {
    tv.AddRow(
        {std::to_string(v.id), std::to_string(v.nodeId), std::to_string(v.deviceId), v.volumePath});
  }
  tv.Print(std::cout);
  return kExitOk;
}

}  // namespace pbba::cli
