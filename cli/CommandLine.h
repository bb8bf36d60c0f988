// The command line of pbba: every subcommand and option defined on one
// CLI11 app, the values they fill, and the one Run* call the parsed line
// comes to. main.cc parses; this file knows what each command means.
#ifndef PBBA_CLI_COMMANDLINE_H_
#define PBBA_CLI_COMMANDLINE_H_

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/Cli.h"
#include "cli/ProvisionMany.h"

namespace pbba::cli {

// The help footer: exit statuses, output, safety, and every registry key
// of pbba::RegistryKeys with its meaning and default.
std::string HelpFooter();

// What the options and arguments of a parsed command line hold, and which
// command they name.
struct CommandLine {
  GlobalOptions g;
  bool accept = false;                 // discover --accept
  DeviceOptions dev;                   // plan, one-device provision
  ManyOptions many;                    // provision
  bool jobsGiven = false;              // provision --jobs
  std::string ddbDevice;               // provision --ddb
  std::string device;                  // mount-stamped
  ActivateOptions activate;            // activate
  RetireCommandOptions retire;         // retire
  StatusCommandOptions statusOptions;  // status
  std::string mountPath;               // stamp show
  std::string name;                    // media server, media add-node
  bool rowSecurity = false;            // media init --row-security
  std::string dbRole;                  // media add-node --db-role
  bool provisionMany = false;          // provision runs the many-device flow

  CLI::App* discover = nullptr;
  CLI::App* plan = nullptr;
  CLI::App* provision = nullptr;
  CLI::App* mountStamped = nullptr;
  CLI::App* activateCmd = nullptr;
  CLI::App* retireCmd = nullptr;
  CLI::App* status = nullptr;
  CLI::App* stampShow = nullptr;
  CLI::App* mediaInit = nullptr;
  CLI::App* mediaServer = nullptr;
  CLI::App* mediaAddNode = nullptr;
  CLI::App* mediaShow = nullptr;
};

// Defines every option and subcommand of pbba on app, bound to *line.
void DefineCommands(CLI::App& app, CommandLine* line);

// After the parse: why the command needs root when the process is not
// root ("" when it does not, or when it is root).
std::string RootNeeded(const CommandLine& line);

// After the parse: settles what provision was given (one device, or the
// many-device flow); "" or the usage error to report.
std::string SettleProvision(CommandLine* line);

// Runs the one command the line names and returns its exit status.
int RunCommand(CommandLine& line);

}  // namespace pbba::cli

#endif  // PBBA_CLI_COMMANDLINE_H_
