// pbba provision over many devices at once (pbba::ProvisionMany): the
// options of the command line, and the report rendered as a table or as
// JSON, each device's report the document `pbba --json provision DEVICE`
// prints for it.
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
  bool takeOver = false;  // --take-over: devices mounted at a path of the user's
};

// The default of --jobs: the number of online CPUs, at least 1.
int DefaultJobs();

int RunProvisionMany(const GlobalOptions& g, const ManyOptions& m);

}  // namespace pbba::cli

#endif  // PBBA_CLI_PROVISIONMANY_H_
