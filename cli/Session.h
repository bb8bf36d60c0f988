// What every device and configuration command of pbba shares: the manager
// a command works through, the directories it works over, and the way a
// failure reaches the user (a table on standard error, or one JSON
// document on standard output with --json).
#ifndef PBBA_CLI_SESSION_H_
#define PBBA_CLI_SESSION_H_

#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include <pbba/linux/ApplianceState.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/ZnException.h>

#include "cli/Cli.h"

namespace pbba::cli {

// Prints one JSON document on standard output; invalid UTF-8 in a value is
// replaced rather than failing the dump.
void PrintJson(const nlohmann::json& j);

// The one question a plan asks of the manager's media interface: whether
// the disk library a DataPath device is registered in exists yet.
// 1: the appliance's disk library exists; 0: it does not; -1: the media
// configuration cannot tell (not initialised, not reachable). name gets the
// library's name when it can be derived.
int DiskLibraryState(const StorageManager& mgr, std::string* name);

// The directories a command's manager works over. Only discover uses the
// configured ones; every other command takes a scratch set under /tmp that
// is removed afterwards, so plan and stamp show leave the configuration
// directories as they were.
class Directories {
 public:
  // Throws std::runtime_error, before anything is written, when the
  // configuration directories given overlap (see DirectoriesOverlap), or
  // when no scratch directory can be made.
  Directories(const GlobalOptions& g, bool scratch);
  ~Directories();
  Directories(const Directories&) = delete;
  Directories& operator=(const Directories&) = delete;

  std::string current, lastKnown, delta, errors;

  // Sets the directories, the instance and the node of a library call's
  // options (Activate, Retire, ProvisionMany take the same six).
  template <typename Options>
  void Fill(const GlobalOptions& g, Options* o) const {
    o->currentDir = current;
    o->lastKnownDir = lastKnown;
    o->deltaDir = delta;
    o->errorDir = errors;
    o->instance = g.instance;
    o->nodeName = g.nodeName;
  }

 private:
  std::string root_;
};

// Why the configuration directories cannot be used together, or "": the
// current and the last known one are each replaced whole (a fresh
// snapshot, --accept), so neither may be the same as another of the four
// or hold another inside it. Links are followed, so two names of one
// directory count as the same.
std::string DirectoriesOverlap(const GlobalOptions& g);

// A manager over scratch directories, for every command but discover.
struct Session {
  Directories dirs;
  LumoraLinuxStorageManager mgr;
  Session(const GlobalOptions& g, StorageManagerType type)
      : dirs(g, /*scratch=*/true),
        mgr(dirs.current, dirs.lastKnown, dirs.delta, dirs.errors, type) {}
};

// Print a failure and return kExitFailed: the library's exception with its
// error record, or a message of the command's own (extra holds what the
// JSON document carries besides "ok" and "message").
int Fail(const GlobalOptions& g, const ZnException& e);
int Fail(const GlobalOptions& g, const std::string& message,
         nlohmann::json extra = nlohmann::json::object());

// Runs body, turning the library's exceptions into the error output.
template <typename Body>
int Guarded(const GlobalOptions& g, Body body) {
  try {
    return body();
  } catch (const ZnException& e) {
    return Fail(g, e);
  } catch (const std::bad_alloc&) {
    return Fail(g, "out of memory");
  } catch (const std::exception& e) {
    return Fail(g, e.what());
  }
}

// One value of a key file in dir; empty when the file does not exist.
std::string ReadValue(const std::string& dir, const char* key);

// Why a device named on the command line cannot be worked on: "" for a
// block device, else "no such device: X" or "X is not a block device".
// The device commands check first, so nothing is staged or created for a
// name that is not there.
std::string BlockDeviceProblem(const std::string& device);

// Why provisioning on this node would fail at registration or at the stamp
// after the device was formatted and mounted: "" when the media
// configuration holds the node, else what to run first.
std::string UnregisteredNode(const GlobalOptions& g);

// "ddb" or "datapath" as given on the command line, and back.
BlkDevType RoleType(const std::string& role);
std::string RoleName(BlkDevType t);

}  // namespace pbba::cli

#endif  // PBBA_CLI_SESSION_H_
