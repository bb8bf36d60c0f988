// The plan of one device as pbba shows it: what staging and the stamp
// check decided (format? register? stamp?), why, and what the device holds
// now. plan prints it, provision shows it before asking to format and then
// runs exactly it.
#ifndef PBBA_CLI_DEVICEPLAN_H_
#define PBBA_CLI_DEVICEPLAN_H_

#include <pbba/platform/ZNBlockDevParam.h>

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/Cli.h"

namespace pbba::cli {

class CliStorageManager;
class ProgressSink;

// What staging and the stamp check decided for one device, and why.
struct Plan {
  std::string device;
  std::string role;
  std::string fileSystem;
  bool format = false, addToLibrary = false, dumpBlkDevInfo = false;
  bool staged = false;
  std::string stagedAt, stagedFs;
  std::string stamp;  // "valid", "invalid", "none" (not staged)
  std::vector<std::string> why;
  BlockDevContent content;
  bool formatRefused = false;  // the library refuses to format what it holds
  std::string refusal;
  std::string ddbMountPath;
  std::string library;
  int libraryState = -1;   // as CliStorageManager::DiskLibraryState
  std::string mountedAt;   // where the device is mounted now, when not staged
  std::string properPath;  // where provisioning mounts it
  // Where the device is mounted now other than at its proper or staging
  // path (a mount of the user's): provisioning unmounts it there, so
  // provision asks first. Empty when it is not.
  std::string mountedElsewhere;
  bool systemMount = false;

  // What the device holds, and where it is in use, for the plan and the
  // confirmation.
  std::string Holds() const;
  nlohmann::json ToJson() const;
  void Print(std::ostream& out) const;
};

// What a probe found on a device, in words and as JSON.
std::string Describe(const BlockDevContent& c);
nlohmann::json ContentJson(const BlockDevContent& c);

// Stages the device and checks its stamp exactly as the provisioning will,
// then explains the outcome.
// A device that could not be staged is probed before it is treated as new;
// when it still holds our file system, or cannot be read, the library
// refuses to format it and throws. A plan reports that refusal (its reason
// is the last entry of the record); a provisioning fails with it.
Plan MakePlan(CliStorageManager& mgr, ProgressSink& sink, const DeviceOptions& d,
              bool explainRefusal);

// Asks whether the device may be formatted, or taken over from where it is
// mounted now: --yes, else a "yes" typed on a terminal. false with *why set
// when it may not.
bool Confirm(const Plan& p, const DeviceOptions& d, std::string* why);

}  // namespace pbba::cli

#endif  // PBBA_CLI_DEVICEPLAN_H_
