// The documents of pbba --json on real loop devices, inside the sandbox:
// each command's document holds exactly the fields doc/pbba-json.md lists
// for it, none of them null, and its "ok" is true exactly when the command
// exits 0. Also what pbba status shows a person and a monitoring agent: the
// line that sums it up, --problems, and a run without root.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/json_schema.h"
#include "cli/pbba_run.h"
#include "e2e/harness.h"
#include "support/TestUtil.h"

namespace {

using nlohmann::json;
using pbba::e2e::Basename;
using pbba::test::PbbaResult;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int kNobody = 65534;

// Whether the user without rights can run the built command at all: a tree
// under /root cannot be entered by other users.
bool NobodyRunsPbba() { return pbba::test::RunPbba({"--help"}, {}, "", kNobody).status != 127; }

class CliJson : public pbba::e2e::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    if (!pbba::test::PbbaBuilt()) GTEST_SKIP() << "pbba is not built";
    dir_ = NewTempDir("json");
    // A monitoring agent without root reads the media configuration here
    // (the sandbox's work directory is its own, and goes with it).
    ASSERT_EQ(chmod(WorkDir().c_str(), 0711), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    json a = {{"bios_serial", "E2E-JSON-SERIAL"},
              {"disks", {{{"path", "/dev/sda"}, {"address", "0:0:0:0"}, {"serial", "S0"}}}}};
    ASSERT_TRUE(pbba::test::WriteFile(dir_ + "/appliance.json", a.dump()));
    ASSERT_EQ(chmod((dir_ + "/appliance.json").c_str(), 0644), 0);
    ASSERT_EQ(Pbba({"media", "init"}).status, 0);
    ASSERT_EQ(Pbba({"media", "server", "e2e-vantor"}).status, 0);
    ASSERT_EQ(Pbba({"media", "add-node", "e2e-node"}).status, 0);
    schemas_ = pbba::test::ReadJsonSchemaFile(std::string(PBBA_SOURCE_DIR) + "/doc/pbba-json.md");
  }

  PbbaResult Pbba(const std::vector<std::string>& args, int asUser = -1) {
    last_ = {"--current",    dir_ + "/state/current",
             "--last-known", dir_ + "/state/last_known",
             "--delta",      dir_ + "/state/delta",
             "--error-dir",  dir_ + "/state/errors",
             "--media-db",   dir_ + "/media.db",
             "--simulate",   dir_ + "/appliance.json",
             "--node",       "e2e-node"};
    last_.insert(last_.end(), args.begin(), args.end());
    return pbba::test::RunPbba(last_, {}, "", asUser);
  }

  std::string Why(const PbbaResult& r) const { return pbba::test::Describe(last_, r); }

  std::string dir_;
  std::vector<std::string> last_;
  std::map<std::string, pbba::test::JsonSchema> schemas_;
};

TEST_F(CliJson, EveryCommandsDocumentHoldsItsDocumentedFieldsAndOkFollowsTheExitStatus) {
  const std::string ddb = NewLoopDevice();
  const std::string data = NewLoopDevice();
  const std::string spare = NewLoopDevice();
  const std::string more = NewLoopDevice();
  const std::string swap = NewLoopDevice();
  ASSERT_FALSE(ddb.empty() || data.empty() || spare.empty() || more.empty() || swap.empty());
  // A swap signature: data of someone else's, which --yes does not format.
  ASSERT_EQ(pbba::e2e::RunHost({"mkswap", swap}), 0);
  const std::string dataPath = "/DiskStorage/" + Basename(data);
  const std::string ddbPath = "/DDBStorage/" + Basename(ddb);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* schema;
    std::vector<std::string> before = {};  // run on the host first
  } cases[] = {
      {"discover", {"discover"}, 0, "discover"},
      {"plan of a blank device", {"plan", ddb, "--role", "ddb"}, 0, "plan"},
      {"provision a DDB device", {"provision", ddb, "--role", "ddb", "--yes"}, 0, "provision"},
      {"provision a DataPath device",
       {"provision", data, "--role", "datapath", "--yes"},
       0,
       "provision"},
      {"provision refused: no --yes", {"provision", spare, "--role", "datapath"}, 1, "provision"},
      {"provision of a device that is not there",
       {"provision", "/dev/pbba-none", "--role", "datapath", "--yes"},
       1,
       "error"},
      {"provision many, one not approved",
       {"provision", more, swap, "--role", "datapath", "--yes"},
       4,
       "provision-many"},
      {"a wrong command line", {"status", "--no-such-option"}, 2, "error"},
      {"status, all in place", {"status"}, 0, "status"},
      {"stamp show", {"stamp", "show", dataPath}, 0, "stamp-show"},
      {"media show", {"media", "show"}, 0, "media-show"},
      {"activate, all in place", {"activate", "--wait", "0", ddb, data}, 0, "activate"},
      {"mount-stamped", {"mount-stamped", ddb}, 0, "mount-stamped", {"umount", ddbPath}},
      {"media init, again", {"media", "init"}, 0, "media-init"},
      {"media server", {"media", "server", "e2e-vantor"}, 0, "media-server"},
      {"media add-node", {"media", "add-node", "e2e-node"}, 0, "media-add-node"},
      {"retire", {"retire", dataPath, "--yes"}, 0, "retire"},
      // The retired device's fstab line is gone; a layout line nothing
      // takes needs a person.
      {"status, a device missing",
       {"status"},
       3,
       "status",
       {"sh", "-c",
        "echo '/dev/disk/by-id/wwn-gone /DiskStorage/gone ext4 defaults,nofail 0 0' >> "
        "/etc/fstab"}},
      {"activate, a device missing", {"activate", "--wait", "0", ddb}, 3, "activate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.before.empty()) {
      ASSERT_EQ(pbba::e2e::RunHost(c.before), 0);
    }
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    const PbbaResult r = Pbba(args);
    ASSERT_EQ(r.status, c.status) << Why(r);
    json j;
    try {
      j = json::parse(r.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << Why(r);
      continue;
    }
    EXPECT_EQ(j["ok"], c.status == 0) << j.dump(1);
    EXPECT_THAT(pbba::test::SchemaFaults(schemas_.at(c.schema), j), IsEmpty()) << j.dump(1);
    // The documents inside: each device's provision document and its plan.
    std::vector<json> reports = {j};
    for (const json& d : j.value("devices", json::array())) {
      if (d.contains("report")) reports.push_back(d["report"]);
    }
    for (size_t i = 1; i < reports.size(); ++i) {
      EXPECT_THAT(pbba::test::SchemaFaults(schemas_.at("provision"), reports[i]), IsEmpty())
          << reports[i].dump(1);
      EXPECT_EQ(reports[i]["ok"], j["devices"][i - 1]["exit_status"] == 0) << j.dump(1);
    }
    for (const json& report : reports) {
      if (!report.contains("plan") || report["plan"].empty()) continue;
      json plan = report["plan"];
      plan["ok"] = true;
      EXPECT_THAT(pbba::test::SchemaFaults(schemas_.at("plan"), plan), IsEmpty()) << j.dump(1);
    }
  }
}

TEST_F(CliJson, StatusSumsUpFirstShowsOnlyProblemsWhenAskedAndRunsWithoutRoot) {
  const std::string ddb = NewLoopDevice();
  const std::string data = NewLoopDevice();
  ASSERT_FALSE(ddb.empty() || data.empty());
  ASSERT_EQ(Pbba({"provision", ddb, "--role", "ddb", "--yes"}).status, 0);
  ASSERT_EQ(Pbba({"provision", data, "--role", "datapath", "--yes"}).status, 0);
  const std::string ddbPath = "/DDBStorage/" + Basename(ddb);
  const std::string dataPath = "/DiskStorage/" + Basename(data);

  const std::string db = dir_ + "/media.db";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int asUser;
    bool dataMissing;
    mode_t dbMode;
    int status;
    const char* firstLine;
    std::vector<std::string> says, mustNotSay;
  } cases[] = {
      {"all in place",
       {"status"},
       -1,
       false,
       0644,
       0,
       "2 devices, all in place\n",
       {ddbPath, dataPath},
       {"Not read"}},
      {"all in place, only problems",
       {"status", "--problems"},
       -1,
       false,
       0644,
       0,
       "2 devices, all in place\n",
       {},
       {ddbPath, dataPath, "MOUNT PATH"}},
      // The media configuration is read, not written: a monitoring agent
      // without root sees what root sees.
      {"without root",
       {"status"},
       kNobody,
       false,
       0644,
       0,
       "2 devices, all in place\n",
       {ddbPath, dataPath},
       {"Not read", "needs root", "read-only"}},
      {"without root, the database closed to it",
       {"status"},
       kNobody,
       false,
       0600,
       3,
       "1 of 2 devices needs attention (not everything could be read)\n",
       {dataPath + ": registration unknown",
        "Not read: the registrations in the media configuration " + db +
            ": root is needed to read it"},
       {}},
      {"one missing",
       {"status"},
       -1,
       true,
       0644,
       3,
       "1 of 2 devices needs attention\n",
       {ddbPath, dataPath + ": missing: in /etc/fstab but not mounted"},
       {}},
      {"one missing, only problems",
       {"status", "--problems"},
       -1,
       true,
       0644,
       3,
       "1 of 2 devices needs attention\n",
       {dataPath + ": missing"},
       {ddbPath}},
      {"one missing, without root",
       {"status", "--problems"},
       kNobody,
       true,
       0644,
       3,
       "1 of 2 devices needs attention\n",
       {dataPath + ": missing"},
       {ddbPath, "Not read"}},
  };
  const bool nobodyRuns = NobodyRunsPbba();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asUser == kNobody && !nobodyRuns) continue;
    if (c.dataMissing) pbba::e2e::RunHost({"umount", dataPath});
    ASSERT_EQ(chmod(db.c_str(), c.dbMode), 0);
    const PbbaResult r = Pbba(c.args, c.asUser);
    EXPECT_EQ(r.status, c.status) << Why(r);
    EXPECT_THAT(r.out, StartsWith(c.firstLine)) << Why(r);
    for (const std::string& s : c.says) EXPECT_THAT(r.out, HasSubstr(s)) << Why(r);
    for (const std::string& s : c.mustNotSay) {
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(s))) << Why(r);
    }
  }

  // The same for a script: what could not be read is unknown, not "no".
  if (!nobodyRuns) {
    GTEST_SKIP() << "user " << kNobody << " cannot run " << pbba::test::PbbaBinary();
  }
  ASSERT_EQ(chmod(db.c_str(), 0600), 0);
  const PbbaResult r = Pbba({"--json", "status"}, kNobody);
  ASSERT_EQ(r.status, 3) << Why(r);
  const json j = json::parse(r.out);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["registrations_read"], false) << j.dump(1);
  ASSERT_EQ(j["devices"].size(), 2u) << j.dump(1);
  EXPECT_EQ(j["devices"][0]["mount_path"], ddbPath);
  EXPECT_EQ(j["devices"][0]["stamped"], "yes");
  EXPECT_EQ(j["devices"][0]["registered"], "unknown");
  EXPECT_EQ(j["devices"][1]["registered"], "unknown");
  EXPECT_EQ(j["devices"][1]["stamped"], "no");  // not mounted
}

// A read command opens the media configuration for reading only, and says
// that root is needed when the file is closed to the user.
TEST_F(CliJson, MediaShowReadsWithoutRootAndSaysWhenRootIsNeeded) {
  if (!NobodyRunsPbba()) {
    GTEST_SKIP() << "user " << kNobody << " cannot run " << pbba::test::PbbaBinary();
  }
  const std::string db = dir_ + "/media.db";
  struct Case {
    mode_t mode;
    int status;
    const char* says;
  } cases[] = {{0644, 0, "e2e-node"}, {0600, 1, "root is needed to read it"}};
  // The writers' log and index stay beside the database after they end.
  const bool shmBefore = pbba::test::Exists(db + "-shm");
  const bool walBefore = pbba::test::Exists(db + "-wal");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    ASSERT_EQ(chmod(db.c_str(), c.mode), 0);
    const PbbaResult r = Pbba({"media", "show"}, kNobody);
    EXPECT_EQ(r.status, c.status) << Why(r);
    EXPECT_THAT(r.out + r.err, HasSubstr(c.says)) << Why(r);
    EXPECT_THAT(r.err, Not(HasSubstr("read-only"))) << Why(r);
  }
  // Nothing beside the database was made by the reader.
  EXPECT_EQ(pbba::test::Exists(db + "-shm"), shmBefore);
  EXPECT_EQ(pbba::test::Exists(db + "-wal"), walBefore);
}

}  // namespace
