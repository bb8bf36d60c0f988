// pbba provision over many devices at once: one discovery for the run,
// then each device provisioned by a manager of its own that shares it, on
// one of at most `jobs` threads; DDB devices before DataPath devices. What
// the devices share is serialised where it is written: the fstab update
// holds the fstab lock, a registration is one exclusive media write (the
// first creates the disk library, the others find it). Each device's report is what `pbba --json
// provision DEVICE` prints for it.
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
