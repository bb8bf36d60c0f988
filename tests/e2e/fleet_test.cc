// A fleet of appliances sharing one media configuration on a PostgreSQL
// server: four processes, each the storage manager of its own Ferrand node
// with its own loop devices and its own /etc (a private mount namespace and
// overlay, as on separate machines), provision a DDB and two DataPath
// devices at the same time. Runs inside the sandbox with PBBA_TEST_PG
// naming a server (tests/pg/run); skipped otherwise.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/linux/LumoraLinuxStorageManager.h>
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
#include "support/ChildProcesses.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace {

using pbba::test::RunChildrenTogether;

// Sets both the number of nodes registered in SetUp and the size of the fleet built in the test.
// Each side forms the names fleet-node1 to fleet-node4 for itself, so the two spellings must stay
// the same.
constexpr int kAppliances = 4;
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

// One appliance: its own mount namespace and /etc, then the three devices.
int RunAppliance(const std::string& layer, const std::string& node, const std::string& cfg,
                 const std::string& ddb, const std::string& dp1, const std::string& dp2) {
  // The namespace has to come first, or the mounts below would land in the one shared with the
  // other appliances. Return codes tell the failing step: 10 to 14 for the mounts, 20 to 23 for
  // the manager's calls, 30 and 31 for exceptions.
  if (unshare(CLONE_NEWNS) != 0) return 10;
  // A new mount namespace keeps the propagation type of the mounts it copies, so shared ones would
  // still pass the mounts made below on to the other appliances.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  if (mkdir(layer.c_str(), 0755) != 0 ||
      mount("fleet-etc", layer.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return 12;
  }
  // Overlayfs needs its upper and work directories on one file system, so both are made on the
  // tmpfs just mounted.
  const std::string upper = layer + "/upper", work = layer + "/work";
  if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) return 13;
  // The present /etc is the lower layer: reads fall through to the sandbox's files, while whatever
  // this appliance writes lands in its own upper directory.
  const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (mount("fleet-etc", "/etc", "overlay", 0, options.c_str()) != 0) return 14;
  try {
    LumoraLinuxStorageManager manager(cfg + "/current", cfg + "/lastknown", cfg + "/delta",
                                      cfg + "/error", STORAGE_TYPE_LUMORA_LINUX);
    if (manager.Initialize(kInstance, node, cfg + "/mmerror") != 0) return 20;
    if (manager.ProcessDDBBlkDev(ddb) != 0) return 21;
    if (manager.ProcessDataPathBlkDev(dp1) != 0) return 22;
    if (manager.ProcessDataPathBlkDev(dp2) != 0) return 23;
  } catch (const ZnException& e) {
    // The return value carries only a number, so the text goes to stderr, with the node name to
    // tell the appliances apart.
    fprintf(stderr, "%s: %s\n", node.c_str(), e.getMessage().c_str());
    return 30;
  } catch (...) {
    return 31;
  }
  return 0;
}

class FleetE2E : public pbba::e2e::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function only; without this check the rest
    // would run outside the sandbox.
    if (IsSkipped()) return;
#ifndef PBBA_WITH_POSTGRESQL
    GTEST_SKIP() << "built without PostgreSQL support";
#else
    const char* server = std::getenv("PBBA_TEST_PG");
    if (!server || !*server) GTEST_SKIP() << "PBBA_TEST_PG is not set (tests/pg/run sets it)";
    server_ = server;
    // The process id keeps the databases of test runs sharing one server apart.
    dbName_ = "pbba_fleet_" + std::to_string(getpid());
    ASSERT_TRUE(ServerExec(server_, "CREATE DATABASE " + dbName_));
    // The keyword is appended as text, so PBBA_TEST_PG has to be in libpq's keyword=value form,
    // not a URI. A later dbname overrides one already in the string.
    pbba::SetMediaConfigLocation(kInstance, server_ + " dbname=" + dbName_);
    pbba::MediaConfigAdmin admin(kInstance);
    ASSERT_TRUE(admin.CreateDatabase()) << admin.LastError();
    ASSERT_TRUE(admin.SetServerName("fleet-vantor"));
    for (int i = 1; i <= kAppliances; ++i) {
      int64_t id = 0;
      ASSERT_TRUE(admin.AddFerrandNode("fleet-node" + std::to_string(i), &id));
      // The ids are kept so that the test can compare them with the volumes' nodeId and the
      // FRHostId stamps.
      nodeIds_["fleet-node" + std::to_string(i)] = id;
    }
    // The recorder wraps the default runner and has to exist before the scope that installs it and
    // the identity that is given a pointer to it.
    runner_ = std::make_unique<pbba::test::RecordingCommandRunner>(pbba::DefaultCommandRunner());
    runnerInstalled_ = std::make_unique<pbba::test::ScopedCommandRunner>(runner_.get());
    identity_ = std::make_unique<pbba::test::ApplianceIdentity>(runner_.get(), "FLEET-SERIAL");
    previousScsi_ = pbba::SetScsiBackend(&scsi_);
    sinkInstalled_ = std::make_unique<pbba::test::ScopedLogSink>(&sink_);
    active_ = true;
#endif
  }

  void TearDown() override {
    if (active_) {
      // Undone in the reverse order of SetUp, so no installed pointer outlives the object behind
      // it.
      sinkInstalled_.reset();
      pbba::SetScsiBackend(previousScsi_);
      identity_.reset();
      runnerInstalled_.reset();
      pbba::SetMediaConfigLocation(kInstance, "");
#ifdef PBBA_WITH_POSTGRESQL
      // FORCE ends sessions still connected to the database, which would otherwise make the DROP
      // fail.
      ServerExec(server_, "DROP DATABASE IF EXISTS " + dbName_ + " WITH (FORCE)");
#endif
    }
    SandboxTest::TearDown();
  }

  bool active_ = false;
  std::string server_, dbName_;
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

TEST_F(FleetE2E, AppliancesProvisionIntoOneConfigurationAtOnce) {
  struct Appliance {
    std::string node, ddb, dp1, dp2;
  };
  std::vector<Appliance> fleet;
  for (int i = 1; i <= kAppliances; ++i) {
    Appliance a;
    a.node = "fleet-node" + std::to_string(i);
    a.ddb = NewLoopDevice(64);
    a.dp1 = NewLoopDevice(64);
    a.dp2 = NewLoopDevice(64);
    // NewLoopDevice reports a failure and returns an empty string without ending the test, so the
    // names are checked before a process is given one.
    ASSERT_FALSE(a.ddb.empty() || a.dp1.empty() || a.dp2.empty());
    fleet.push_back(a);
  }
  const std::string work = NewTempDir("fleet");
  for (const Appliance& a : fleet) {
    ASSERT_EQ(mkdir((work + "/cfg-" + a.node).c_str(), 0755), 0);
  }
  // A fatal assertion inside the helper would leave only the helper; the wrapper ends the test, so
  // the checks below do not run on a half-provisioned configuration.
  ASSERT_NO_FATAL_FAILURE(RunChildrenTogether(
      fleet.size(),
      [&](size_t i) {
        const Appliance& a = fleet[i];
        return RunAppliance(work + "/etc-" + a.node, a.node, work + "/cfg-" + a.node, a.ddb, a.dp1,
                            a.dp2);
      },
      "appliance"));

  pbba::MediaConfigAdmin admin(kInstance);
  std::vector<pbba::MediaLibraryRecord> libraries;
  std::vector<pbba::MediaMountPathRecord> paths;
  std::vector<pbba::MediaDiskVolumeRecord> volumes;
  ASSERT_TRUE(admin.ListLibraries(&libraries)) << admin.LastError();
  ASSERT_TRUE(admin.ListMountPaths(&paths));
  ASSERT_TRUE(admin.ListDiskVolumes(&volumes));
  // One library per appliance and one mount path and disk volume per DataPath device: 4, 8 and 8
  // for the fleet of four.
  ASSERT_EQ(libraries.size(), fleet.size());
  EXPECT_EQ(paths.size(), 2 * fleet.size());
  EXPECT_EQ(volumes.size(), paths.size());

  // Two libraries with one alias would collapse into one entry. With exactly as many libraries as
  // appliances, the lookup by alias below would then fail for some node.
  std::map<std::string, pbba::MediaLibraryRecord> libraryOf;
  for (const auto& lib : libraries) libraryOf[lib.alias] = lib;
  // Each appliance's devices, checked against its stamps: the devices are
  // mounted again read-only here, since each appliance mounted them in its
  // own namespace.
  for (const Appliance& a : fleet) {
    SCOPED_TRACE(a.node);
    // Checked before operator[], which would insert an empty record for a missing alias.
    ASSERT_EQ(libraryOf.count("LumoraDiskLibrary_" + a.node), 1u);
    const pbba::MediaLibraryRecord& lib = libraryOf["LumoraDiskLibrary_" + a.node];
    EXPECT_EQ(lib.dedupLocation, "/DDBStorage/" + Base(a.ddb));
    for (const std::string& dev : {a.dp1, a.dp2}) {
      const std::string mountPath = "/DiskStorage/" + Base(dev);
      // All matches are gathered, not just the first, so a path recorded twice fails. The loop
      // devices are attached at the same time, so their base names differ across the fleet.
      std::vector<const pbba::MediaMountPathRecord*> matches;
      for (const auto& p : paths) {
        if (p.name == mountPath) matches.push_back(&p);
      }
      ASSERT_EQ(matches.size(), 1u) << mountPath;
      const pbba::MediaMountPathRecord& path = *matches[0];
      EXPECT_EQ(path.libraryId, lib.id);
      const pbba::MediaDiskVolumeRecord* volume = nullptr;
      for (const auto& v : volumes) {
        if (v.volumePath == mountPath) volume = &v;
      }
      ASSERT_NE(volume, nullptr);
      EXPECT_EQ(volume->nodeId, nodeIds_[a.node]);
      // The volume's deviceId and the path's foreignAgentId must be the same number, which the
      // DeviceId stamp has to repeat.
      EXPECT_EQ(volume->deviceId, path.foreignAgentId);

      const std::string check = work + "/check-" + Base(dev);
      ASSERT_EQ(mkdir(check.c_str(), 0755), 0);
      ASSERT_EQ(pbba::e2e::RunHost({"mount", "-o", "ro", dev, check}), 0);
      const std::string stamp = check + "/.ZnrkLumora/";
      EXPECT_EQ(pbba::test::ReadFile(stamp + "DiskLibrary"), lib.alias);
      EXPECT_EQ(pbba::test::ReadFile(stamp + "LibraryId"), std::to_string(lib.id));
      EXPECT_EQ(pbba::test::ReadFile(stamp + "DeviceId"), std::to_string(path.foreignAgentId));
      EXPECT_EQ(pbba::test::ReadFile(stamp + "DeviceControllerId"), std::to_string(volume->id));
      EXPECT_EQ(pbba::test::ReadFile(stamp + "FRHostId"), std::to_string(nodeIds_[a.node]));
      EXPECT_EQ(pbba::test::ReadFile(stamp + "Vantor"), "fleet-vantor");
      EXPECT_EQ(pbba::e2e::RunHost({"umount", check}), 0);
    }
  }
}

}  // namespace
