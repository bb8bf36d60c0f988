// A fleet of appliances sharing one media configuration on a PostgreSQL
// server: processes, each the storage manager of its own Ferrand node with
// its own loop devices and its own /etc (a private mount namespace and
// overlay, as on separate machines), provision a DDB and two DataPath
// devices at the same time, also while the server restarts. Runs inside
// the sandbox with PBBA_TEST_PG naming a server (tests/pg/run); skipped
// otherwise.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/linux/Activation.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/linux/Status.h>
#include <pbba/platform/EvDebug.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/UXScsi.h>
#include <pbba/platform/ZnException.h>
#include <pbba/platform/ZnProcess.h>

#ifdef PBBA_WITH_POSTGRESQL
#include <libpq-fe.h>
#endif

#include "e2e/harness.h"
#include "sim/ScriptedScsi.h"
#include "support/ApplianceIdentity.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace {

const char kInstance[] = "fleet";

#ifdef PBBA_WITH_POSTGRESQL
// Runs one statement on a connection of its own. Only PGRES_COMMAND_OK counts as success, so a
// statement that returns rows would be reported as failed. PQfinish is called after a failed
// connection too, because libpq hands out an object to free even then.
bool ServerExec(const std::string& conninfo, const std::string& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(conn, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  PQfinish(conn);
  return ok;
}
#endif

// "/dev/loop7" gives "loop7". Without a slash rfind returns npos, and npos + 1 wraps to 0, so the
// whole name comes back.
std::string Base(const std::string& dev) { return dev.substr(dev.rfind('/') + 1); }

struct Appliance {
  std::string node, ddb, dp1, dp2;
};

// One appliance, as on a machine of its own: its own mount namespace and
// its own /etc (an overlay whose upper layer lives in layers, so that a
// later run of the same appliance finds the fstab lines an earlier one
// wrote, as after a reboot), then its three devices. A failure's message
// goes to the file errorFile.
int RunAppliance(const std::string& layers, const Appliance& a, const std::string& cfg,
                 const std::string& errorFile, int reconnectWindowMs, bool checkStatus = true) {
  if (unshare(CLONE_NEWNS) != 0) return 10;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  const std::string layer = layers + "/" + a.node;
  const std::string upper = layer + "/upper", work = layer + "/work";
  mkdir(layer.c_str(), 0755);
  mkdir(upper.c_str(), 0755);
  mkdir(work.c_str(), 0755);
  const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (mount("fleet-etc", "/etc", "overlay", 0, options.c_str()) != 0) return 14;
  pbba::SetMediaReconnectWindow(reconnectWindowMs);
  std::string failure;
  int status = 0;
  try {
    LumoraLinuxStorageManager manager(cfg + "/current", cfg + "/lastknown", cfg + "/delta",
                                      cfg + "/error", STORAGE_TYPE_LUMORA_LINUX);
    if (manager.Initialize(kInstance, a.node, cfg + "/mmerror") != 0) {
      status = 20;
      failure = "initialize failed";
    } else if (manager.ProcessDDBBlkDev(a.ddb) != 0) {
      status = 21;
    } else if (manager.ProcessDataPathBlkDev(a.dp1) != 0) {
      status = 22;
    } else if (manager.ProcessDataPathBlkDev(a.dp2) != 0) {
      status = 23;
    } else if (checkStatus) {
      // What pbba status reports on the appliance: its own devices and
      // registrations only, all agreeing, whatever the other appliances
      // registered in the same configuration.
      const pbba::StatusReport report = pbba::Status(manager, {kInstance, a.node, ""});
      if (!report.Agree() || !report.registrationsRead || report.devices.size() != 3) {
        status = 40;
        failure = "status: " + std::to_string(report.devices.size()) + " devices, " +
                  std::to_string(report.disagreements) + " disagreements:";
        for (const pbba::DeviceStatus& d : report.devices) {
          for (const std::string& p : d.problems) failure += " " + d.mountPath + ": " + p + ";";
        }
      }
    }
  } catch (const ZnException& e) {
    failure = e.getMessage();
    status = 30;
  } catch (...) {
    status = 31;
  }
  if (!failure.empty()) pbba::test::WriteFile(errorFile, failure + "\n");
  return status;
}

// Forks one child per appliance, all let go at once; returns their exit
// statuses once every one has ended (-1 for one that did not exit).
std::vector<int> RunFleet(size_t count, const std::function<int(size_t)>& body,
                          const std::function<void()>& meanwhile = {}) {
  int gate[2];
  std::vector<int> statuses(count, -1);
  if (pipe(gate) != 0) return statuses;
  std::vector<pid_t> children;
  for (size_t i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char byte;
      (void)!read(gate[0], &byte, 1);
      _exit(body(i));
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  if (meanwhile) meanwhile();
  for (size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    if (children[i] > 0 && waitpid(children[i], &status, 0) == children[i] && WIFEXITED(status)) {
      statuses[i] = WEXITSTATUS(status);
    }
  }
  return statuses;
}

// What a device is after a run: provisioned whole, untouched, or between
// the two (a file system without its stamp, or a registration without it).
enum class DeviceState { kComplete, kUntouched, kPending, kBroken };

const char* StateName(DeviceState s) {
  switch (s) {
    case DeviceState::kComplete:
      return "complete";
    case DeviceState::kUntouched:
      return "untouched";
    case DeviceState::kPending:
      return "pending";
    case DeviceState::kBroken:
      return "broken";
  }
  return "?";
}

class FleetE2E : public pbba::e2e::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
#ifndef PBBA_WITH_POSTGRESQL
    GTEST_SKIP() << "built without PostgreSQL support";
#else
    const char* server = std::getenv("PBBA_TEST_PG");
    if (!server || !*server) GTEST_SKIP() << "PBBA_TEST_PG is not set (tests/pg/run sets it)";
    server_ = server;
    dbName_ = "pbba_fleet_" + std::to_string(getpid());
    ASSERT_TRUE(ServerExec(server_, "CREATE DATABASE " + dbName_));
    // The password, where the run gives it, is written into the location
    // so that every message and log can be searched for it.
    const char* password = std::getenv("PBBA_TEST_PG_PASSWORD");
    password_ = password ? password : "";
    location_ = server_ + " dbname=" + dbName_;
    if (!password_.empty()) location_ += " password='" + password_ + "'";
    pbba::SetMediaConfigLocation(kInstance, location_);
    pbba::MediaConfigAdmin admin(kInstance);
    ASSERT_TRUE(admin.CreateDatabase()) << admin.LastError();
    ASSERT_TRUE(admin.SetServerName("fleet-vantor"));
    runner_ = std::make_unique<pbba::test::RecordingCommandRunner>(pbba::DefaultCommandRunner());
    runnerInstalled_ = std::make_unique<pbba::test::ScopedCommandRunner>(runner_.get());
    identity_ = std::make_unique<pbba::test::ApplianceIdentity>(runner_.get(), "FLEET-SERIAL");
    previousScsi_ = pbba::SetScsiBackend(&scsi_);
    sinkInstalled_ = std::make_unique<pbba::test::ScopedLogSink>(&sink_);
    work_ = NewTempDir("fleet");
    // The appliances' /etc layers, on a file system that takes overlay
    // upper layers, kept across their runs.
    layers_ = work_ + "/layers";
    ASSERT_EQ(mkdir(layers_.c_str(), 0755), 0);
    ASSERT_EQ(mount("fleet-layers", layers_.c_str(), "tmpfs", 0, "mode=0755"), 0);
    active_ = true;
#endif
  }

  void TearDown() override {
    if (active_) {
      umount2(layers_.c_str(), MNT_DETACH);
      sinkInstalled_.reset();
      pbba::SetScsiBackend(previousScsi_);
      identity_.reset();
      runnerInstalled_.reset();
      pbba::SetMediaConfigLocation(kInstance, "");
#ifdef PBBA_WITH_POSTGRESQL
      ServerExec(server_, "DROP DATABASE IF EXISTS " + dbName_ + " WITH (FORCE)");
#endif
    }
    SandboxTest::TearDown();
  }

  // count appliances, each with its node, a DDB and two DataPath devices.
  std::vector<Appliance> MakeFleet(int count, const std::string& prefix) {
    std::vector<Appliance> fleet;
    pbba::MediaConfigAdmin admin(kInstance);
    for (int i = 1; i <= count; ++i) {
      Appliance a;
      a.node = prefix + std::to_string(i);
      a.ddb = NewLoopDevice(64);
      a.dp1 = NewLoopDevice(64);
      a.dp2 = NewLoopDevice(64);
      EXPECT_FALSE(a.ddb.empty() || a.dp1.empty() || a.dp2.empty());
      int64_t id = 0;
      EXPECT_TRUE(admin.AddFerrandNode(a.node, &id)) << admin.LastError();
      nodeIds_[a.node] = id;
      EXPECT_EQ(mkdir(Cfg(a).c_str(), 0755), 0);
      fleet.push_back(a);
    }
    return fleet;
  }

  std::string Cfg(const Appliance& a) const { return work_ + "/cfg-" + a.node; }

  std::vector<int> Provision(const std::vector<Appliance>& fleet, const std::string& errors,
                             int reconnectWindowMs, const std::function<void()>& meanwhile = {}) {
    return RunFleet(
        fleet.size(),
        [&](size_t i) {
          return RunAppliance(layers_, fleet[i], Cfg(fleet[i]), errors + "-" + fleet[i].node,
                              reconnectWindowMs);
        },
        meanwhile);
  }

  // The stamp of dev, read from a read-only mount here (each appliance
  // mounted its devices in its own namespace); empty when it has none.
  std::map<std::string, std::string> Stamp(const std::string& dev) {
    std::map<std::string, std::string> stamp;
    const std::string check = work_ + "/check-" + Base(dev);
    mkdir(check.c_str(), 0755);
    if (pbba::e2e::RunHost({"mount", "-o", "ro", dev, check}) != 0) return stamp;
    const std::string dir = check + "/.ZnrkLumora/";
    for (const char* key :
         {"DiskLibrary", "LibraryId", "DeviceId", "DeviceControllerId", "FRHostId", "Vantor"}) {
      struct stat st;
      if (stat((dir + key).c_str(), &st) == 0) stamp[key] = pbba::test::ReadFile(dir + key);
    }
    EXPECT_EQ(pbba::e2e::RunHost({"umount", check}), 0);
    return stamp;
  }

  bool HasFileSystem(const std::string& dev) {
    std::string out;
    pbba::e2e::RunHost({"blkid", "-p", "-o", "value", "-s", "TYPE", dev}, &out);
    return !out.empty();
  }

  // Each device of the fleet as it is now, checked against the
  // configuration: a stamp always matches its registration, no mount path
  // is registered twice, and no appliance has a second library.
  std::map<std::string, DeviceState> Survey(const std::vector<Appliance>& fleet) {
    std::map<std::string, DeviceState> states;
    pbba::MediaConfigAdmin admin(kInstance);
    std::vector<pbba::MediaLibraryRecord> libraries;
    std::vector<pbba::MediaMountPathRecord> paths;
    std::vector<pbba::MediaDiskVolumeRecord> volumes;
    EXPECT_TRUE(admin.ListLibraries(&libraries)) << admin.LastError();
    EXPECT_TRUE(admin.ListMountPaths(&paths));
    EXPECT_TRUE(admin.ListDiskVolumes(&volumes));
    for (const Appliance& a : fleet) {
      SCOPED_TRACE(a.node);
      const std::string alias = "LumoraDiskLibrary_" + a.node;
      const pbba::MediaLibraryRecord* lib = nullptr;
      for (const auto& l : libraries) {
        if (l.alias != alias) continue;
        EXPECT_EQ(lib, nullptr) << "a second library " << l.id;
        lib = &l;
        EXPECT_EQ(l.ownerNode, a.node);
        EXPECT_EQ(l.dedupLocation, "/DDBStorage/" + Base(a.ddb));
      }
      // The DDB: its stamp is all there is of it.
      const std::map<std::string, std::string> ddbStamp = Stamp(a.ddb);
      states[a.ddb] = !HasFileSystem(a.ddb) ? DeviceState::kUntouched
                      : ddbStamp.count("FRHostId") != 0 &&
                              ddbStamp.at("FRHostId") == std::to_string(nodeIds_[a.node])
                          ? DeviceState::kComplete
                          : DeviceState::kPending;
      for (const std::string& dev : {a.dp1, a.dp2}) {
        SCOPED_TRACE(dev);
        const std::string mountPath = "/DiskStorage/" + Base(dev);
        std::vector<const pbba::MediaMountPathRecord*> matches;
        for (const auto& p : paths) {
          if (p.name == mountPath && lib && p.libraryId == lib->id) matches.push_back(&p);
        }
        EXPECT_LE(matches.size(), 1u) << mountPath << " registered twice";
        const std::map<std::string, std::string> stamp = Stamp(dev);
        DeviceState state = DeviceState::kPending;
        if (!HasFileSystem(dev)) {
          state = matches.empty() ? DeviceState::kUntouched : DeviceState::kBroken;
        } else if (!stamp.empty()) {
          // A stamp is written after the registration and names it.
          const pbba::MediaDiskVolumeRecord* volume = nullptr;
          for (const auto& v : volumes) {
            if (!matches.empty() && v.deviceId == matches[0]->foreignAgentId) volume = &v;
          }
          const bool matching =
              lib && !matches.empty() && volume && stamp.count("DeviceControllerId") &&
              stamp.at("DiskLibrary") == alias &&
              stamp.at("LibraryId") == std::to_string(lib->id) &&
              stamp.at("DeviceId") == std::to_string(matches[0]->foreignAgentId) &&
              stamp.at("DeviceControllerId") == std::to_string(volume->id) &&
              stamp.at("FRHostId") == std::to_string(nodeIds_[a.node]) &&
              stamp.at("Vantor") == "fleet-vantor" && volume->nodeId == nodeIds_[a.node] &&
              matches[0]->ownerNode == a.node;
          state = matching ? DeviceState::kComplete : DeviceState::kBroken;
          if (!matching) {
            std::string seen = "stamp:";
            for (const auto& [key, value] : stamp) seen += " " + key + "=" + value;
            seen += "; registrations: " + std::to_string(matches.size());
            if (!matches.empty()) {
              seen += " device " + std::to_string(matches[0]->foreignAgentId) + " owner " +
                      matches[0]->ownerNode +
                      (volume ? " volume " + std::to_string(volume->id) : "");
            }
            if (lib) seen += "; library " + std::to_string(lib->id);
            ADD_FAILURE() << dev << " carries a stamp that does not match: " << seen;
          }
        }
        states[dev] = state;
      }
    }
    return states;
  }

  // The messages the appliances of a run failed with, for a report.
  std::string Failures(const std::string& errors, const std::vector<Appliance>& fleet) {
    std::string text;
    for (const Appliance& a : fleet) {
      struct stat st;
      const std::string file = errors + "-" + a.node;
      if (stat(file.c_str(), &st) == 0) text += a.node + ": " + pbba::test::ReadFile(file);
    }
    return text;
  }

  // No message an appliance failed with and no log line holds the
  // password, or tells the operator to set the configuration up.
  void ExpectCleanFailures(const std::string& errors, const std::vector<Appliance>& fleet) {
    for (const Appliance& a : fleet) {
      struct stat st;
      const std::string file = errors + "-" + a.node;
      if (stat(file.c_str(), &st) != 0) continue;
      const std::string text = pbba::test::ReadFile(file);
      EXPECT_EQ(text.find("media init"), std::string::npos) << text;
      if (!password_.empty()) {
        EXPECT_EQ(text.find(password_), std::string::npos) << text;
      }
    }
    if (password_.empty()) return;
    std::string found;
    pbba::e2e::RunHost({"grep", "-rlF", "--", password_, std::getenv("PBBA_LOG_DIR")}, &found);
    EXPECT_EQ(found, "") << "the password is in these logs";
  }

  bool active_ = false;
  std::string server_, dbName_, password_, location_, work_, layers_;
  std::map<std::string, int64_t> nodeIds_;
  pbba::ScriptedScsiBackend scsi_;
  pbba::ScsiBackend* previousScsi_ = nullptr;
  // Members are destroyed in reverse order of declaration, so runner_ must stay above the two
  // members that hold its pointer; the same goes for sink_ and sinkInstalled_.
  std::unique_ptr<pbba::test::RecordingCommandRunner> runner_;
  std::unique_ptr<pbba::test::ScopedCommandRunner> runnerInstalled_;
  std::unique_ptr<pbba::test::ApplianceIdentity> identity_;
  pbba::test::RecordingLogSink sink_;
  std::unique_ptr<pbba::test::ScopedLogSink> sinkInstalled_;
};

// 32 appliances provision at once into one configuration: one library
// each, every registration there once, every stamp naming it.
TEST_F(FleetE2E, ThirtyTwoAppliancesProvisionIntoOneConfigurationAtOnce) {
  const std::vector<Appliance> fleet = MakeFleet(32, "fleet-node");
  ASSERT_FALSE(HasFailure());
  const std::vector<int> statuses = Provision(fleet, work_ + "/errors", 30000);
  for (size_t i = 0; i < fleet.size(); ++i) {
    EXPECT_EQ(statuses[i], 0) << fleet[i].node << "\n" << Failures(work_ + "/errors", fleet);
  }
  for (const auto& [dev, state] : Survey(fleet)) {
    EXPECT_EQ(state, DeviceState::kComplete) << dev << " is " << StateName(state);
  }
  pbba::MediaConfigAdmin admin(kInstance);
  std::vector<pbba::MediaLibraryRecord> libraries;
  std::vector<pbba::MediaMountPathRecord> paths;
  ASSERT_TRUE(admin.ListLibraries(&libraries));
  ASSERT_TRUE(admin.ListMountPaths(&paths));
  EXPECT_EQ(libraries.size(), fleet.size());
  EXPECT_EQ(paths.size(), 2 * fleet.size());
  ExpectCleanFailures(work_ + "/errors", fleet);
}

// The server restarts at a random instant of each round of provisioning.
// Every device is then complete, untouched, or pending, never broken; a
// second run of each appliance, the server up, completes every one. Half
// the rounds give the appliances a reconnect window shorter than the
// restart, so that steps do fail half-way.
TEST_F(FleetE2E, ServerRestartsWhileAppliancesProvision) {
  const char* stop = std::getenv("PBBA_TEST_PG_STOP");
  const char* start = std::getenv("PBBA_TEST_PG_START");
  if (!stop || !start) GTEST_SKIP() << "PBBA_TEST_PG_STOP/START are not set (tests/pg/run)";
  constexpr int kRounds = 10;
  constexpr int kAppliances = 6;
  std::mt19937 random(std::random_device{}());
  std::map<DeviceState, int> seen;
  int restarts = 0;
  int lastMs = 600;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<Appliance> fleet =
        MakeFleet(kAppliances, "r" + std::to_string(round) + "-node");
    for (const Appliance& a : fleet) ASSERT_FALSE(a.ddb.empty() || a.dp1.empty() || a.dp2.empty());
    // A random instant of the provisioning, which takes about as long as
    // the last round's did.
    const int delayMs = std::uniform_int_distribution<int>(0, lastMs)(random);
    const int windowMs = round % 2 == 0 ? 30000 : 150;
    const std::string errors = work_ + "/errors-" + std::to_string(round);
    const auto began = std::chrono::steady_clock::now();
    Provision(fleet, errors, windowMs, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      std::printf("round %d: restart after %d ms (window %d ms)\n", round, delayMs, windowMs);
      if (std::system(stop) == 0) ++restarts;
      // Down for longer than the short window, so that those rounds do
      // leave steps failed half-way.
      if (windowMs < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(std::system(start), 0);
    });
    lastMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - began)
                                  .count()) -
             (windowMs < 1000 ? 500 : 0);
    if (lastMs < 100) lastMs = 100;
    ExpectCleanFailures(errors, fleet);
    for (const auto& [dev, state] : Survey(fleet)) {
      EXPECT_NE(state, DeviceState::kBroken) << dev;
      // A restart within the window is waited for: a device is left half
      // done only where the window was shorter than the restart.
      if (windowMs == 30000) {
        EXPECT_NE(state, DeviceState::kPending) << dev << "\n" << Failures(errors, fleet);
      }
      ++seen[state];
    }
    // The next run, with the server there, completes what is left.
    const std::vector<int> again = Provision(fleet, errors + "-again", 30000);
    for (size_t i = 0; i < fleet.size(); ++i) {
      EXPECT_EQ(again[i], 0) << fleet[i].node << "\n" << Failures(errors + "-again", fleet);
    }
    for (const auto& [dev, state] : Survey(fleet)) {
      EXPECT_EQ(state, DeviceState::kComplete) << dev << " is " << StateName(state);
    }
  }
  EXPECT_GE(restarts, kRounds);
  std::printf("after the restarts: %d complete, %d untouched, %d pending\n",
              seen[DeviceState::kComplete], seen[DeviceState::kUntouched],
              seen[DeviceState::kPending]);
}

// The server is down at boot: every device whose stamp, fstab line and
// machine agree comes up at its path, reported as mounted with its
// registration unchecked; one whose fstab line was taken away stays down;
// nothing is stamped, registered or written to fstab, and no staging mount
// is left. With the server back, the next activation checks them.
TEST_F(FleetE2E, DisksComeUpWithoutTheServer) {
  const char* stop = std::getenv("PBBA_TEST_PG_STOP");
  const char* start = std::getenv("PBBA_TEST_PG_START");
  if (!stop || !start) GTEST_SKIP() << "PBBA_TEST_PG_STOP/START are not set (tests/pg/run)";
  std::vector<Appliance> fleet = MakeFleet(1, "boot-node");
  ASSERT_FALSE(HasFailure());
  Appliance& a = fleet[0];
  const std::string extra = NewLoopDevice(64);
  ASSERT_FALSE(extra.empty());
  const std::string errors = work_ + "/boot-errors";
  ASSERT_EQ(Provision(fleet, errors, 30000)[0], 0) << Failures(errors, fleet);
  // A fourth device, provisioned too, whose fstab line is then taken away.
  Appliance more = a;
  more.ddb = a.ddb;
  more.dp1 = extra;
  more.dp2 = a.dp2;
  ASSERT_EQ(RunFleet(1,
                     [&](size_t) {
                       return RunAppliance(layers_, more, Cfg(a), errors + "-more", 30000,
                                           /*checkStatus=*/false);
                     })[0],
            0)
      << pbba::test::ReadFile(errors + "-more-" + a.node);
  const std::string fstab = layers_ + "/" + a.node + "/upper/fstab";
  std::string lines = pbba::test::ReadFile(fstab);
  const size_t at = lines.find(" /DiskStorage/" + Base(extra) + " ");
  ASSERT_NE(at, std::string::npos) << lines;
  const size_t begin = lines.rfind('\n', at) + 1;
  lines.erase(begin, lines.find('\n', at) + 1 - begin);
  ASSERT_TRUE(pbba::test::WriteFile(fstab, lines));
  const auto rows = [&] {
    pbba::MediaConfigAdmin admin(kInstance);
    std::vector<pbba::MediaMountPathRecord> paths;
    std::vector<pbba::MediaDiskVolumeRecord> volumes;
    EXPECT_TRUE(admin.ListMountPaths(&paths) && admin.ListDiskVolumes(&volumes));
    return paths.size() * 1000 + volumes.size();
  };
  const size_t before = rows();
  const std::string stampsBefore = Stamp(a.dp1).at("DeviceId") + Stamp(a.ddb).at("FRHostId");

  // Activation runs in the appliance's namespace; what it found goes to a
  // file, one line per device, then the checks of the machine.
  const auto activate = [&](const std::string& out) {
    return RunFleet(1, [&](size_t) {
      if (unshare(CLONE_NEWNS) != 0) return 10;
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
      const std::string layer = layers_ + "/" + a.node;
      const std::string options =
          "lowerdir=/etc,upperdir=" + layer + "/upper,workdir=" + layer + "/work";
      if (mount("fleet-etc", "/etc", "overlay", 0, options.c_str()) != 0) return 14;
      const std::string fstabBefore = pbba::test::ReadFile("/etc/fstab");
      pbba::ActivationOptions o;
      o.currentDir = Cfg(a) + "/current";
      o.lastKnownDir = Cfg(a) + "/lastknown";
      o.deltaDir = Cfg(a) + "/delta";
      o.errorDir = Cfg(a) + "/error";
      o.instance = kInstance;
      o.nodeName = a.node;
      o.waitSeconds = 0;
      o.jobs = 2;
      o.devices = {a.ddb, a.dp1, a.dp2, extra};
      std::string text;
      try {
        const pbba::ActivationReport report = pbba::Activate(o);
        text += std::string("checked ") + (report.registrationsChecked ? "yes" : "no") + "\n";
        for (const pbba::ActivatedDevice& d : report.devices) {
          text += d.device + "|" + pbba::ActivationOutcomeName(d.outcome) + "|" + d.mountPath +
                  "|" + d.reason + "\n";
        }
      } catch (const std::exception& e) {
        text += std::string("threw ") + e.what() + "\n";
      }
      const std::string mounts = pbba::test::ReadFile("/proc/self/mounts");
      if (mounts.find("_Staging") != std::string::npos) text += "staging mount left\n";
      if (pbba::test::ReadFile("/etc/fstab") != fstabBefore) text += "fstab changed\n";
      pbba::test::WriteFile(out, text);
      return 0;
    })[0];
  };
  // The outcome and mount path of each device, from the lines written.
  const auto outcomes = [&](const std::string& file) {
    std::map<std::string, std::pair<std::string, std::string>> seen;
    const std::string text = pbba::test::ReadFile(file);
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      const std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      const size_t a1 = line.find('|');
      if (a1 == std::string::npos) continue;
      const size_t a2 = line.find('|', a1 + 1);
      const size_t a3 = line.find('|', a2 + 1);
      seen[line.substr(0, a1)] = {line.substr(a1 + 1, a2 - a1 - 1),
                                  line.substr(a2 + 1, a3 - a2 - 1)};
    }
    return seen;
  };

  ASSERT_EQ(std::system(stop), 0);
  const std::string down = work_ + "/activate-down";
  const int status = activate(down);
  ASSERT_EQ(std::system(start), 0);
  ASSERT_EQ(status, 0);
  const std::string text = pbba::test::ReadFile(down);
  SCOPED_TRACE(text);
  EXPECT_EQ(text.find("checked no\n"), 0u);
  EXPECT_EQ(text.find("staging mount left"), std::string::npos);
  EXPECT_EQ(text.find("fstab changed"), std::string::npos);
  auto seen = outcomes(down);
  const std::pair<std::string, std::string> expected[] = {
      {a.ddb, "/DDBStorage/" + Base(a.ddb)},
      {a.dp1, "/DiskStorage/" + Base(a.dp1)},
      {a.dp2, "/DiskStorage/" + Base(a.dp2)},
  };
  for (const auto& [dev, path] : expected) {
    EXPECT_EQ(seen[dev].first, "mounted; registration not checked") << dev;
    EXPECT_EQ(seen[dev].second, path) << dev;
  }
  EXPECT_EQ(seen[extra].first, "refused");
  EXPECT_EQ(seen[extra].second, "");
  EXPECT_NE(text.find("no /etc/fstab line mounts it at /DiskStorage/" + Base(extra)),
            std::string::npos);
  // Nothing was registered or stamped meanwhile.
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(Stamp(a.dp1).at("DeviceId") + Stamp(a.ddb).at("FRHostId"), stampsBefore);

  // The server back: the next activation checks the registrations.
  const std::string up = work_ + "/activate-up";
  ASSERT_EQ(activate(up), 0);
  const std::string again = pbba::test::ReadFile(up);
  EXPECT_EQ(again.find("checked yes\n"), 0u) << again;
  seen = outcomes(up);
  for (const auto& [dev, path] : expected) {
    EXPECT_EQ(seen[dev].first, "remounted") << dev << "\n" << again;
    EXPECT_EQ(seen[dev].second, path) << dev;
  }
  EXPECT_EQ(rows(), before);
}

}  // namespace
