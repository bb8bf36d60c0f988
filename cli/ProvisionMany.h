// pbba provision over many devices at once (pbba::ProvisionMany): the
// options of the command line, and the report rendered as a table or as
// JSON, each device's report the document `pbba --json provision DEVICE`
// prints for it.
#ifndef PBBA_CLI_PROVISIONMANY_H_
#define PBBA_CLI_PROVISIONMANY_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <pbba/manager/ProvisioningPlan.h>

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

// What one device's provisioning did, as its document: the same fields
// whether it was provisioned or not. plan: the plan's document (empty
// when the device was not planned); steps: the steps that ran; done: what
// they did; error: ErrorJson or ErrorReportJson of a failure, else
// nothing (its fields are then empty).
nlohmann::json ProvisionJson(const nlohmann::json& plan, const nlohmann::json& steps,
                             const pbba::ProvisioningDone& done, const std::string& mountPath,
                             const std::string& fileSystem,
                             const nlohmann::json& error = nlohmann::json());

// A cell of the FORMATTED, REGISTERED and STAMPED columns: "now" when this
// run did it, else "already" for a device that was provisioned (it was so
// before), "no" for one that was not.
std::string DoneCell(bool doneNow, bool provisioned);
// FORMATTED: "now", or "no (data kept)" for a provisioned device.
std::string FormattedCell(bool doneNow, bool provisioned);

}  // namespace pbba::cli

#endif  // PBBA_CLI_PROVISIONMANY_H_
