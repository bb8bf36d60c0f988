// pbba stamp show, and the stamp rows every command prints.
#include <iostream>
#include <string>
#include <vector>

#include <pbba/manager/BlkDevInfo.h>

#include "cli/Cli.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Session.h"
#include "cli/StampView.h"

using nlohmann::json;

namespace pbba::cli {

// The one list behind both outputs: a row added here shows up in StampJson and PrintStamp alike.
// Each row points at the name constant and does not copy it, while numbers are turned into decimal
// text.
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
  // Every value is a JSON string, the ids too. The object sorts its keys by name, so the order of
  // the stamp is kept only in the table.
  for (const auto& f : StampFields(info)) j[*f.file] = f.value;
  return j;
}

void PrintStamp(std::ostream& out, BlkDevInfo& info) {
  Table t({"FIELD", "VALUE"});
  for (const auto& f : StampFields(info)) t.AddRow({*f.file, f.value});
  t.Print(out);
}

int RunStampShow(const GlobalOptions& g, const std::string& mountPath) {
  return Guarded(g, [&]() -> int {
    // Asked before the session is built, so a path without a stamp costs no scratch directory.
    if (!HasStampDirectory(mountPath)) {
      return Fail(g, "no stamp under " + mountPath + " (no directory " + mountPath + "/" +
                         sBlkDevConfigDumpDir + ")");
    }
    // Declared before the session, so it is destroyed after it and spans the manager's whole life.
    // It writes to standard error, which leaves standard output to the one JSON document.
    LogEcho echo(g.verbose, &std::cerr);
    Session s(g, static_cast<StorageManagerType>(0));
    BlkDevInfo info;
    s.mgr.ReadBlkDevInfo("", mountPath, info);
    if (g.json) {
      PrintJson({{"ok", true}, {"mount_path", mountPath}, {"stamp", StampJson(info)}});
    } else {
      std::cout << "Stamp at " << Visible(mountPath) << "/" << sBlkDevConfigDumpDir << " (role "
                << RoleName(info.getBlkDevType()) << "):\n";
      PrintStamp(std::cout, info);
    }
    return kExitOk;
  });
}

}  // namespace pbba::cli
