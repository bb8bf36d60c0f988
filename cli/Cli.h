// The pbba command: options shared by every subcommand and the subcommands
// themselves. main.cc parses the command line with CLI11 and calls one Run*
// function; each returns the process exit status.
//
// Exit status: 0 success; 1 the operation failed (the library's error record
// is printed) or was not confirmed; 2 the command line was wrong; 3 pbba
// activate ran and a device was refused or is missing, or pbba status found
// something that needs attention; 4 pbba provision of many devices: some of them
// failed, the others are provisioned (the report names the failed ones).
#ifndef PBBA_CLI_CLI_H_
#define PBBA_CLI_CLI_H_

#include <iosfwd>
#include <string>
#include <vector>

namespace pbba::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// pbba activate: it ran, and a device was refused or is missing; pbba
// status: a device needs attention.
constexpr int kExitAttention = 3;
// pbba provision of many devices: some failed, the others are provisioned.
constexpr int kExitSomeFailed = 4;

struct GlobalOptions {
  std::string currentDir = "/var/lib/pbba/config/current";
  std::string lastKnownDir = "/var/lib/pbba/config/last_known";
  std::string deltaDir = "/var/lib/pbba/config/delta";
  std::string errorDir = "/var/lib/pbba/errors";
  std::string instance;  // empty: the default instance of the media configuration
  std::string nodeName;  // empty on the command line: the host name
  std::string registry;  // empty: $PBBA_REGISTRY or /etc/pbba/registry.ini
  std::string simulate;  // appliance description file; empty: the real machine
  std::string mediaDb;   // media configuration location; empty: as the registry says
  bool json = false;
  // How much progress a command shows. -q: only errors and the result.
  // Default: the steps a user follows as they start and end. -v: every
  // step, the checks included. -vv: also the library's raw log lines.
  int verbosity = 0;  // -v counted
  bool quiet = false;
  bool verbose = false;  // -vv: echo the library's log lines (set from verbosity)
};

struct DeviceOptions {
  std::string device;
  std::string role;  // "ddb" or "datapath"
  bool yes = false;
  // Format also a device that holds data (a file system, a partition table,
  // RAID or LVM signatures); --yes covers only blank devices. Implies yes.
  bool wipe = false;
  // Take over a device mounted at a path of the user's: unmount it there
  // and provision it. Neither --yes nor --wipe covers that.
  bool takeOver = false;
};

// Applies the options that change process-wide settings (registry path,
// simulated appliance, node name default). Returns false and prints why when
// the simulated appliance cannot be set up.
bool ApplyGlobalOptions(GlobalOptions& options);

int RunDiscover(const GlobalOptions& options, bool accept);
int RunPlan(const GlobalOptions& options, const DeviceOptions& device);
int RunProvision(const GlobalOptions& options, const DeviceOptions& device);
struct ActivateOptions {
  int waitSeconds = -1;              // -1: the registry's setting
  std::vector<std::string> devices;  // empty: every discovered device
  int jobs = 0;                      // 0: the number of CPUs
  std::string event;                 // --device: the one device of an event
};

int RunActivate(const GlobalOptions& options, const ActivateOptions& activate);
int RunMountStamped(const GlobalOptions& options, const std::string& device);
struct RetireCommandOptions {
  std::string target;    // a device or a mount path of the layout
  bool missing = false;  // the device is gone for good
  bool yes = false;      // do not ask
};
int RunRetire(const GlobalOptions& options, const RetireCommandOptions& retire);
// Every provisioned device from the mounted stamps, /etc/fstab and the
// media configuration; kExitAttention when any of them disagree. Runs
// without root too: what only root may read is reported as not read.
struct StatusCommandOptions {
  bool problems = false;  // list only the devices that need a person
};
int RunStatus(const GlobalOptions& options, const StatusCommandOptions& status);
int RunStampShow(const GlobalOptions& options, const std::string& mountPath);

int RunMediaInit(const GlobalOptions& options, bool rowSecurity);
int RunMediaServer(const GlobalOptions& options, const std::string& name);
int RunMediaAddNode(const GlobalOptions& options, const std::string& name, const std::string& role);
int RunMediaShow(const GlobalOptions& options);

// Sets up the simulated appliance described by the file; StopSimulation
// removes it again (its scripts and system root live in a temp directory).
bool StartSimulation(const std::string& file, std::string* error);
void StopSimulation();

}  // namespace pbba::cli

#endif  // PBBA_CLI_CLI_H_
