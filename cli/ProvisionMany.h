// pbba provision over many devices at once: each device is provisioned by
// a worker process of its own (this program, provisioning one device), at
// most `jobs` at a time, DDB devices before DataPath devices, and the
// DataPath devices one at a time until the first of them is provisioned
// (it creates the disk library when there is none yet).
//
// Worker processes rather than threads: the library keeps process-wide
// state that one provisioning assumes it owns (the log sink and the
// per-process log file, the registry path and its cached values such as the
// disk library prefix, the simulated appliance, the device probe). A worker
// process gives every device its own manager over its own state; what the
// devices share is already safe across processes: the fstab update holds the
// fstab lock and every media-configuration commit is a transaction (the
// creation of the disk library is a check and a commit, which is why the
// first DataPath device runs alone).
#ifndef PBBA_CLI_PROVISIONMANY_H_
#define PBBA_CLI_PROVISIONMANY_H_

#include <string>
#include <vector>

#include "cli/Cli.h"

namespace pbba::cli {

struct ManyOptions {
  std::vector<std::string> devices;  // provisioned with role
  std::string role;                  // "ddb" or "datapath"
  std::vector<std::string> ddb;      // --ddb: DDB devices, provisioned first
  bool allNew = false;               // add the delta's new disks and volumes
  int jobs = 0;                      // 0: the number of online CPUs
  bool yes = false;
  bool wipe = false;
};

// One device of the run, in the order it is reported.
struct ManyDevice {
  std::string device;
  std::string role;
};

// The devices in the order they are provisioned and reported: the DDB
// devices first, then the others, each device once (the first role it was
// named with wins).
std::vector<ManyDevice> ProvisioningOrder(const ManyOptions& m);

// The new disks and volumes of the delta directory that may be provisioned:
// disks that are members of a multipath volume of the current snapshot, or
// hold a mounted file system, are left out (*skipped gets them and why).
std::vector<std::string> NewDevicesOfDelta(const GlobalOptions& g,
                                           std::vector<std::string>* skipped);

// The default of --jobs: the number of online CPUs, at least 1.
int DefaultJobs();

int RunProvisionMany(const GlobalOptions& g, const ManyOptions& m);

}  // namespace pbba::cli

#endif  // PBBA_CLI_PROVISIONMANY_H_
