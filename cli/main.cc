// pbba: a thin command-line shell over the storage-provisioning library.
#include <stdio.h>

#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/Cli.h"
#include "cli/CommandLine.h"
#include "cli/Session.h"
#include "cli/Usage.h"

namespace {

// Turns the command line into one command run and an exit status. Main parses the arguments into a
// CommandLine, leaves help and version requests to CLI11 and turns parse errors into usage errors.
// After a good parse it checks the need for root, settles the provision options, applies the
// global options and runs the command. main wraps all this, so that an escaping exception becomes
// a message on stderr and the failure status.
int Main(int argc, char** argv) {
  using namespace pbba::cli;
  CLI::App app{
      "pbba - provision the storage of a backup appliance: discover disks and volumes,\n"
      "stage, format, mount, enter in /etc/fstab, register and stamp DDB and DataPath\n"
      "block devices, and recognise devices stamped earlier.",
      "pbba"};
  CommandLine line;
  DefineCommands(app, &line);
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // WantsJson reads the raw arguments, as a failed parse may leave `line` only partly filled.
    const std::string unknown = UnknownCommand(app, args);
    if (!unknown.empty()) return UsageError(WantsJson(args), unknown);
    const std::string option = UnknownOption(app, args);
    if (!option.empty()) return UsageError(WantsJson(args), option);
    // No command at all: what there is to run.
    if (app.get_subcommands().empty()) {
      if (WantsJson(args)) {
        std::string names;
        // The filter makes CLI11 list every defined command; without one it returns just those
        // that were parsed, here none.
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
          names += (names.empty() ? "" : ", ") + sub->get_name();
        }
        return UsageError(true, "no command given (commands: " + names + ")");
      }
      std::cerr << ShortUsage(app);
      return kExitUsage;
    }
    if (WantsJson(args)) return UsageError(true, e.what());
    app.exit(e);
    return kExitUsage;
  }
  line.g.verbose = line.g.verbosity >= 2;
  // Checked after parsing, so help and usage errors need no root.
  if (const std::string why = RootNeeded(line); !why.empty()) {
    const std::string command = app.get_subcommands().front()->get_name();
    return Fail(line.g, command + " needs root (" + why + "); run it as root, e.g. sudo pbba " +
                            command + " ...");
  }
  // Runs before the global options are applied, so a provision problem ends as a usage error with
  // nothing started.
  if (const std::string problem = SettleProvision(&line); !problem.empty()) {
    return UsageError(WantsJson(args), problem);
  }
  if (!ApplyGlobalOptions(line.g)) return kExitFailed;
  const int status = RunCommand(line);
  StopSimulation();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // An exception no command caught ends the command with its message, not
  // with std::terminate.
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "pbba: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "pbba: unexpected exception\n");
  }
  return pbba::cli::kExitFailed;
}
