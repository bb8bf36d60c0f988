// The plan of one device as pbba shows it: what staging and the stamp
// check decided (format? register? stamp?), why, and what the device holds
// now. plan prints it, provision shows it before asking to format and then
// runs exactly it.
#ifndef PBBA_CLI_DEVICEPLAN_H_
#define PBBA_CLI_DEVICEPLAN_H_

#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <pbba/linux/ApplianceState.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/manager/ProvisioningPlan.h>
#include <pbba/platform/ZNBlockDevParam.h>

#include "cli/Cli.h"

namespace pbba::cli {

class ProgressPrinter;

// What staging and the stamp check decided for one device, and why, as pbba
// shows it; `source` is the plan the manager carries out.
struct Plan {
  pbba::ProvisioningPlan source;
  std::string device;
  std::string role;
  std::string fileSystem;
  bool format = false, addToLibrary = false, dumpBlkDevInfo = false;
  bool staged = false;
  std::string stagedAt, stagedFs;
  std::string stamp;  // "valid", "invalid", "none" (not staged, or no stamp on it)
  std::vector<std::string> why;
  BlockDevContent content;
  bool formatRefused = false;  // the library refuses to format what it holds
  // The format would erase something (a file system of another type, a
  // partition table, RAID or LVM signatures): provision needs --wipe.
  bool needsWipe = false;
  std::string refusal;
  std::string ddbMountPath;
  std::string library;
  int libraryState = -1;   // as DiskLibraryState
  std::string mountedAt;   // where the device is mounted now, when not staged
  std::string properPath;  // where provisioning mounts it
  // Where the device is mounted now other than at its proper or staging
  // path (a mount of the user's): provisioning unmounts it there, so
  // provision asks first. Empty when it is not.
  std::string mountedElsewhere;
  bool systemMount = false;
  // The device carries the retired mark (pbba retire), written then: it
  // is provisioned again only by formatting it, with --wipe.
  std::string retiredAt;
  // Who the device is (size, model, serial, stable name): the prompt and
  // the refusals name it so that the right disk is formatted.
  pbba::DeviceIdentity identity;
  // plan (a dry run) unmounted the staging mount it made again.
  bool stagingUndone = false;

  // What the device holds, and where it is in use, for the plan and the
  // confirmation.
  std::string Holds() const;
  nlohmann::json ToJson() const;
  void Print(std::ostream& out) const;
};

// True when a probe found nothing on the device: no signature and no
// partition table. --yes formats only such a device (or one of our own).
bool IsBlank(const BlockDevContent& c);

// Who a device is, as JSON (fields unknown are null).
nlohmann::json IdentityJson(const pbba::DeviceIdentity& identity);

// What a probe found on a device, in words and as JSON.
std::string Describe(const BlockDevContent& c);
nlohmann::json ContentJson(const BlockDevContent& c);

// The view of a library plan for a device of role ("ddb", "datapath"):
// content is what the device holds (the plan's own probe when it made one);
// stampDirectory whether the staged device has a stamp directory at all (a
// stamp that fails its first check for want of one shows as "none").
Plan ViewOf(const pbba::ProvisioningPlan& plan, const std::string& role,
            const BlockDevContent& content, bool stampDirectory);

// Stages the device and checks its stamp exactly as the provisioning will
// (progress, when not null, gets the steps), then explains the outcome. A
// DataPath plan gets the DDB mount path an earlier pbba process mounted the
// DDB device at. A device the library refuses to format is a plan with
// formatRefused; executing it fails with that refusal.
Plan MakePlan(LumoraLinuxStorageManager& mgr, const DeviceOptions& d, ProgressPrinter* progress);

// Whether the device may be formatted, or taken over from where it is
// mounted now, without asking: granted with --yes (or --wipe), refused (*why
// says so) when standard input is not a terminal, else asked. A format that
// needs --wipe is granted with it and refused without it, whatever the
// terminal, naming --wipe and what the device holds.
enum class Consent { kGranted, kRefused, kAsk };
Consent ConfirmConsent(const Plan& p, const DeviceOptions& d, bool terminal, std::string* why);
// The question asked on a terminal, and the answers that say yes.
std::string ConfirmQuestion(const Plan& p, const DeviceOptions& d);
bool IsYes(const std::string& answer);

// ConfirmConsent on this process's standard input, asking on standard error
// when it is a terminal. false with *why set when it may not go on.
bool Confirm(const Plan& p, const DeviceOptions& d, std::string* why);

}  // namespace pbba::cli

#endif  // PBBA_CLI_DEVICEPLAN_H_
