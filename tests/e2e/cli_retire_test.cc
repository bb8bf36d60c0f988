// The end of a device's life on real loop devices, inside the sandbox:
// pbba retire takes a device out for good (no boot or activation brings it
// back, only provision --wipe takes it again), refuses the DDB while DataPath
// devices remain, forgets a device that is gone (--missing), survives a
// SIGKILL at its steps, and a byte copy of a disk is never mounted on the
// path of its original.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pbba/platform/ZnMntParser.h>

#include "cli/pbba_run.h"
#include "e2e/harness.h"
#include "support/TestUtil.h"

namespace {

using nlohmann::json;
using pbba::e2e::Basename;
using pbba::e2e::MountPointsOf;
using pbba::e2e::RunHost;
using pbba::test::PbbaResult;
using ::testing::HasSubstr;

// Whether text names the path as a whole word: "/DiskStorage/loop1" is not
// named by a line of "/DiskStorage/loop17".
bool Names(const std::string& text, const std::string& path) {
  for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) {
    const size_t end = at + path.size();
    if (end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) ||
                                text[end] == '_' || text[end] == '-')) {
      return true;
    }
  }
  return false;
}

// Every source mounted at path, in table order.
std::vector<std::string> MountsAt(const std::string& path) {
  std::ifstream in("/proc/self/mounts");
  std::vector<std::string> sources;
  std::string source, target, rest;
  while (in >> source >> target && std::getline(in, rest)) {
    if (target == path) sources.push_back(source);
  }
  return sources;
}

class RetireE2E : public pbba::e2e::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    if (!pbba::test::PbbaBuilt()) GTEST_SKIP() << "pbba is not built";
    dir_ = NewTempDir("retire");
    json a = {{"bios_serial", "E2E-RETIRE"},
              {"disks", {{{"path", "/dev/sda"}, {"address", "0:0:0:0"}, {"serial", "S0"}}}}};
    ASSERT_TRUE(pbba::test::WriteFile(dir_ + "/appliance.json", a.dump()));
    ASSERT_EQ(Pbba({"media", "init"}).status, 0);
    ASSERT_EQ(Pbba({"media", "server", "e2e-vantor"}).status, 0);
    ASSERT_EQ(Pbba({"media", "add-node", "e2e-node"}).status, 0);
  }

  PbbaResult Pbba(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"--current",    dir_ + "/state/current",
                                    "--last-known", dir_ + "/state/last_known",
                                    "--delta",      dir_ + "/state/delta",
                                    "--error-dir",  dir_ + "/state/errors",
                                    "--media-db",   dir_ + "/media.db",
                                    "--simulate",   dir_ + "/appliance.json",
                                    "--node",       "e2e-node"};
    all.insert(all.end(), args.begin(), args.end());
    last_ = all;
    return pbba::test::RunPbba(all, env);
  }

  json PbbaJson(std::vector<std::string> args, int status) {
    args.insert(args.begin(), "--json");
    const PbbaResult r = Pbba(args);
    return pbba::test::JsonOf(r, status, Why(r));
  }

  std::string Why(const PbbaResult& r) const { return pbba::test::Describe(last_, r); }

  // Provisions a DDB device and `data` DataPath devices; returns them, DDB
  // first.
  std::vector<std::string> Appliance(int data) {
    std::vector<std::string> devices = {NewLoopDevice()};
    for (int i = 0; i < data; ++i) devices.push_back(NewLoopDevice());
    for (size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].empty()) return {};
      PbbaResult r =
          Pbba({"provision", devices[i], "--role", i == 0 ? "ddb" : "datapath", "--yes"});
      EXPECT_EQ(r.status, 0) << Why(r);
    }
    return devices;
  }

  // How often each name is registered as a mount path.
  int Registered(const std::string& mountPath) {
    int n = 0;
    const json media = PbbaJson({"media", "show"}, 0);
    for (const auto& m : media["mount_paths"]) {
      if (m["name"] == mountPath) ++n;
    }
    return n;
  }

  // Mounts the device read-only at a scratch directory and tells whether
  // path (relative to its root) is there; unmounts it again.
  bool HoldsFile(const std::string& device, const std::string& path) {
    const std::string at = NewTempDir("look");
    if (RunHost({"mount", "-o", "ro", device, at}) != 0) return false;
    struct stat st;
    const bool there = lstat((at + "/" + path).c_str(), &st) == 0;
    RunHost({"umount", at});
    return there;
  }

  // A reboot: every mount of the layout goes, and what /etc/fstab mounts
  // under the layout comes back (mount -a limited to the layout's lines).
  void Reboot() {
    std::ifstream in("/proc/self/mounts");
    std::vector<std::string> layout;
    std::string source, target, rest;
    while (in >> source >> target && std::getline(in, rest)) {
      if (target.rfind("/DiskStorage/", 0) == 0 || target.rfind("/DDBStorage/", 0) == 0) {
        layout.push_back(target);
      }
    }
    for (auto it = layout.rbegin(); it != layout.rend(); ++it) RunHost({"umount", *it});
    std::ifstream fstab("/etc/fstab");
    std::string line;
    while (std::getline(fstab, line)) {
      std::istringstream fields(line);
      std::string device, mountPoint;
      if (!(fields >> device >> mountPoint) || device[0] == '#') continue;
      if (mountPoint.rfind("/DiskStorage/", 0) == 0 || mountPoint.rfind("/DDBStorage/", 0) == 0) {
        EXPECT_EQ(RunHost({"mount", mountPoint}), 0) << line;
      }
    }
  }

  static const json* DeviceIn(const json& report, const std::string& device) {
    for (const auto& d : report["devices"]) {
      if (d["device"] == device) return &d;
    }
    return nullptr;
  }

  std::string dir_;
  std::vector<std::string> last_;
};

TEST_F(RetireE2E, ARetiredDataPathDeviceStaysOutAcrossActivationRebootAndReinstall) {
  const std::vector<std::string> devs = Appliance(2);
  ASSERT_EQ(devs.size(), 3u);
  const std::string ddb = devs[0], data = devs[1], other = devs[2];
  const std::string path = "/DiskStorage/" + Basename(data);
  ASSERT_TRUE(pbba::test::WriteFile(path + "/kept", "backup data"));

  json j = PbbaJson({"retire", path, "--yes"}, 0);
  EXPECT_EQ(j["device"], data);
  EXPECT_EQ(j["role"], "datapath");
  std::vector<std::string> steps;
  for (const auto& s : j["steps"]) {
    steps.push_back(s["step"]);
    EXPECT_EQ(s["changed"], true) << s.dump();
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"mark", "deregister", "fstab", "unmount"}));
  EXPECT_TRUE(MountsAt(path).empty());
  EXPECT_FALSE(Names(ReadFstab(), path));
  EXPECT_THAT(ReadFstab(), HasSubstr("/DiskStorage/" + Basename(other)));
  EXPECT_EQ(Registered(path), 0);
  EXPECT_EQ(Registered("/DiskStorage/" + Basename(other)), 1);
  // Its data stay; the mark sits beside the stamp.
  EXPECT_TRUE(HoldsFile(data, "kept"));
  EXPECT_TRUE(HoldsFile(data, ".ZnrkLumora/Retired"));
  // status forgets it; the rest is in order.
  PbbaResult r = Pbba({"status"});
  EXPECT_EQ(r.status, 0) << Why(r);
  EXPECT_FALSE(Names(r.out, path)) << Why(r);

  // A second retire by device finds nothing left to do.
  j = PbbaJson({"retire", data, "--yes"}, 0);
  EXPECT_EQ(j["already_retired"], true) << j.dump(1);

  // activate (the boot sweep, and one device as a hot-plug event brings it)
  // leaves it alone, and reports it so.
  for (const std::vector<std::string>& devices :
       {std::vector<std::string>{ddb, data, other}, std::vector<std::string>{data}}) {
    std::vector<std::string> args = {"activate", "--wait", "0"};
    args.insert(args.end(), devices.begin(), devices.end());
    j = PbbaJson(args, 0);
    const json* d = DeviceIn(j, data);
    ASSERT_NE(d, nullptr) << j.dump(1);
    EXPECT_EQ((*d)["outcome"], "retired") << j.dump(1);
    EXPECT_TRUE(MountPointsOf(data).empty());
  }
  EXPECT_EQ(Registered(path), 0);

  // A reboot, then a reinstalled root (no fstab lines, no configuration).
  Reboot();
  j = PbbaJson({"activate", "--wait", "0", ddb, data, other}, 0);
  EXPECT_EQ((*DeviceIn(j, data))["outcome"], "retired") << j.dump(1);
  ASSERT_TRUE(WriteFstab(""));
  Reboot();
  j = PbbaJson({"activate", "--wait", "0", ddb, data, other}, 0);
  EXPECT_EQ((*DeviceIn(j, data))["outcome"], "retired") << j.dump(1);
  EXPECT_EQ((*DeviceIn(j, other))["outcome"], "remounted") << j.dump(1);
  EXPECT_TRUE(MountPointsOf(data).empty());
  EXPECT_FALSE(Names(ReadFstab(), path));
  EXPECT_EQ(Registered(path), 0);

  // mount-stamped refuses it too.
  r = Pbba({"mount-stamped", data});
  EXPECT_EQ(r.status, 1) << Why(r);
  EXPECT_THAT(r.err, HasSubstr("retired")) << Why(r);
  EXPECT_TRUE(MountPointsOf(data).empty());
}

TEST_F(RetireE2E, TheDdbIsRefusedWhileDataPathDevicesRemain) {
  const std::vector<std::string> devs = Appliance(1);
  ASSERT_EQ(devs.size(), 2u);
  const std::string ddb = devs[0], data = devs[1];
  const std::string ddbPath = "/DDBStorage/" + Basename(ddb);
  const std::string fstab = ReadFstab();

  json j = PbbaJson({"retire", ddbPath, "--yes"}, 1);
  EXPECT_EQ(j["ok"], false);
  EXPECT_THAT(j["message"].get<std::string>(),
              HasSubstr("still has DataPath mount paths registered (/DiskStorage/" +
                        Basename(data) + "): retire those first"));
  EXPECT_EQ(ReadFstab(), fstab);
  EXPECT_EQ(MountsAt(ddbPath), std::vector<std::string>{ddb});
  EXPECT_FALSE(HoldsFile(ddb, ".ZnrkLumora/Retired"));

  ASSERT_EQ(Pbba({"retire", data, "--yes"}).status, 0);
  j = PbbaJson({"retire", ddb, "--yes"}, 0);
  EXPECT_EQ(j["role"], "ddb");
  EXPECT_EQ(j["mount_path"], ddbPath);
  EXPECT_TRUE(MountsAt(ddbPath).empty());
  EXPECT_FALSE(Names(ReadFstab(), ddbPath));
  j = PbbaJson({"activate", "--wait", "0", ddb, data}, 0);
  for (const auto& d : j["devices"]) EXPECT_EQ(d["outcome"], "retired") << j.dump(1);
}

TEST_F(RetireE2E, RefusalsChangeNothing) {
  const std::vector<std::string> devs = Appliance(1);
  ASSERT_EQ(devs.size(), 2u);
  const std::string data = devs[1];
  const std::string path = "/DiskStorage/" + Basename(data);
  const std::string fstab = ReadFstab();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"retire", path}, 1, "pass --yes"},
      {{"retire", "/DiskStorage/nothing", "--yes"}, 1, "nothing is provisioned at"},
      {{"retire", path + "/sub", "--yes"}, 1, "no mount path of the layout"},
      {{"retire", "--missing", path, "--yes"}, 1, "it is not missing"},
      {{"retire", "--missing", data, "--yes"}, 1, "it is not missing"},
      {{"retire"}, 2, "TARGET"},
  };
  for (const Case& c : cases) {
    PbbaResult r = Pbba(c.args);
    EXPECT_EQ(r.status, c.status) << Why(r);
    EXPECT_THAT(r.out + r.err, HasSubstr(c.message)) << Why(r);
    EXPECT_EQ(ReadFstab(), fstab) << Why(r);
    EXPECT_EQ(MountsAt(path), std::vector<std::string>{data}) << Why(r);
  }
  EXPECT_EQ(Registered(path), 1);
}

TEST_F(RetireE2E, MissingForgetsADeviceThatIsGone) {
  const std::vector<std::string> devs = Appliance(2);
  ASSERT_EQ(devs.size(), 3u);
  const std::string data = devs[1];
  const std::string path = "/DiskStorage/" + Basename(data);
  ASSERT_EQ(RunHost({"umount", path}), 0);
  ASSERT_TRUE(PullLoopDevice(data));
  PbbaResult r = Pbba({"status"});
  EXPECT_EQ(r.status, 3) << Why(r);
  EXPECT_THAT(r.out, HasSubstr(path + ": missing")) << Why(r);

  // Without --missing there is nothing to mark, and nothing changes.
  const std::string fstab = ReadFstab();
  r = Pbba({"retire", path, "--yes"});
  EXPECT_EQ(r.status, 1) << Why(r);
  EXPECT_THAT(r.err, HasSubstr("pbba retire --missing " + path)) << Why(r);
  EXPECT_EQ(ReadFstab(), fstab);
  EXPECT_EQ(Registered(path), 1);

  json j = PbbaJson({"retire", "--missing", path, "--yes"}, 0);
  EXPECT_EQ(j["missing"], true);
  std::vector<std::string> steps;
  for (const auto& s : j["steps"]) steps.push_back(s["step"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"deregister", "fstab"}));
  EXPECT_FALSE(Names(ReadFstab(), path));
  EXPECT_EQ(Registered(path), 0);
  r = Pbba({"status"});
  EXPECT_EQ(r.status, 0) << Why(r);
  EXPECT_FALSE(Names(r.out, path)) << Why(r);
  EXPECT_THAT(r.out, HasSubstr("/DiskStorage/" + Basename(devs[2]))) << Why(r);
}

// A failed disk replaced: the retired disk is taken again only with --wipe,
// formatted, registered once and stamped anew.
TEST_F(RetireE2E, ARetiredDiskIsProvisionedAgainOnlyWithWipe) {
  const std::vector<std::string> devs = Appliance(1);
  ASSERT_EQ(devs.size(), 2u);
  const std::string data = devs[1];
  const std::string path = "/DiskStorage/" + Basename(data);
  ASSERT_TRUE(pbba::test::WriteFile(path + "/old", "old data"));
  ASSERT_EQ(Pbba({"retire", data, "--yes"}).status, 0);

  json j = PbbaJson({"provision", data, "--role", "datapath", "--yes"}, 1);
  EXPECT_THAT(j["message"].get<std::string>(), HasSubstr("only with --wipe")) << j.dump(1);
  EXPECT_EQ(Registered(path), 0);
  EXPECT_FALSE(Names(ReadFstab(), path));

  j = PbbaJson({"provision", data, "--role", "datapath", "--wipe"}, 0);
  std::vector<std::string> steps;
  for (const auto& s : j["steps"]) steps.push_back(s["step"]);
  EXPECT_THAT(steps, ::testing::Contains("format")) << j.dump(1);
  EXPECT_EQ(MountsAt(path), std::vector<std::string>{data});
  EXPECT_EQ(Registered(path), 1);
  EXPECT_FALSE(pbba::test::Exists(path + "/.ZnrkLumora/Retired"));
  EXPECT_FALSE(pbba::test::Exists(path + "/old"));
  j = PbbaJson({"activate", "--wait", "0", devs[0], data}, 0);
  EXPECT_EQ((*DeviceIn(j, data))["outcome"], "remounted") << j.dump(1);
}

// The many-device provision holds a retired disk to the same rule: refused
// with --yes, formatted, registered once and stamped anew with --wipe.
TEST_F(RetireE2E, ManyDeviceProvisionTakesARetiredDiskOnlyWithWipe) {
  const std::vector<std::string> devs = Appliance(1);
  ASSERT_EQ(devs.size(), 2u);
  const std::string data = devs[1];
  const std::string path = "/DiskStorage/" + Basename(data);
  ASSERT_EQ(Pbba({"retire", data, "--yes"}).status, 0);

  json j = PbbaJson({"provision", data, "--role", "datapath", "--jobs", "2", "--yes"}, 1);
  ASSERT_EQ(j["devices"].size(), 1u) << j.dump(1);
  const json& refused = j["devices"][0]["report"];
  EXPECT_THAT(refused["message"].get<std::string>(), HasSubstr("only with --wipe")) << j.dump(1);
  EXPECT_FALSE(refused["plan"]["retired"].get<std::string>().empty()) << j.dump(1);
  EXPECT_EQ(refused["formatted"], false) << j.dump(1);
  EXPECT_EQ(Registered(path), 0);

  j = PbbaJson({"provision", data, "--role", "datapath", "--jobs", "2", "--wipe"}, 0);
  std::vector<std::string> steps;
  for (const auto& s : j["devices"][0]["report"]["steps"]) steps.push_back(s["step"]);
  EXPECT_THAT(steps, ::testing::Contains("format")) << j.dump(1);
  EXPECT_EQ(MountsAt(path), std::vector<std::string>{data});
  EXPECT_EQ(Registered(path), 1);
  EXPECT_FALSE(pbba::test::Exists(path + "/.ZnrkLumora/Retired"));
}

// A SIGKILL at a step of retire (a program retire runs kills it): fstab
// stays whole and the same command run again finishes the job.
TEST_F(RetireE2E, ARunKilledAtAnyStepIsFinishedByARerun) {
  struct Case {
    const char* killer;  // the program whose start kills retire
    bool mountedBefore;  // whether the device is at its mount path first
  } cases[] = {
      {"umount", true},  // marked, deregistered, out of fstab, still mounted
      {"mount", false},  // killed staging the device to mark it: nothing done
  };
  const std::string bin = NewTempDir("bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.killer);
    const std::vector<std::string> devs = Appliance(1);
    ASSERT_EQ(devs.size(), 2u);
    const std::string data = devs[1];
    const std::string path = "/DiskStorage/" + Basename(data);
    if (!c.mountedBefore) {
      ASSERT_EQ(RunHost({"umount", path}), 0);
    }
    const std::string script = bin + "/" + c.killer;
    ASSERT_TRUE(pbba::test::WriteFile(script, "#!/bin/sh\nkill -KILL $PPID\nsleep 10\n"));
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    PbbaResult r = Pbba({"retire", path, "--yes"}, {"PATH=" + bin + ":" + getenv("PATH")});
    EXPECT_EQ(r.status, -1) << "not killed: " << Why(r);
    // Whole: the header, the DDB's line, and for the data device its line
    // or none, never a piece.
    const std::string fstab = ReadFstab();
    EXPECT_THAT(fstab, HasSubstr("/DDBStorage/" + Basename(devs[0])));
    std::list<ZnMntInfo> entries;
    EXPECT_EQ(ZnMntParser("/etc/fstab").ParseMountPointInfo(entries), 0) << fstab;

    json j = PbbaJson({"retire", path, "--yes"}, 0);
    EXPECT_TRUE(MountsAt(path).empty()) << j.dump(1);
    EXPECT_FALSE(Names(ReadFstab(), path));
    EXPECT_EQ(Registered(path), 0);
    EXPECT_TRUE(HoldsFile(data, ".ZnrkLumora/Retired"));
    j = PbbaJson({"activate", "--wait", "0", data}, 0);
    EXPECT_EQ((*DeviceIn(j, data))["outcome"], "retired") << j.dump(1);
    // The next case starts from an appliance of its own.
    ASSERT_EQ(Pbba({"retire", devs[0], "--yes"}).status, 0);
  }
}

// Byte copies of provisioned disks: one mount per path, the copy reported
// with its names, nothing registered twice; where nothing tells the
// original, both are left for a person.
TEST_F(RetireE2E, ACopyIsNeverMountedOnThePathOfItsOriginal) {
  const std::vector<std::string> devs = Appliance(1);
  ASSERT_EQ(devs.size(), 2u);
  const std::string ddb = devs[0], data = devs[1];
  struct Case {
    const char* what;
    std::string original;
    std::string path;
  } cases[] = {
      {"a byte copy of a DataPath disk", data, "/DiskStorage/" + Basename(data)},
      {"a byte copy of the DDB", ddb, "/DDBStorage/" + Basename(ddb)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = NewLoopDevice();
    ASSERT_EQ(RunHost({"umount", c.path}), 0);
    ASSERT_EQ(RunHost({"dd", "if=" + c.original, "of=" + copy, "bs=1M", "status=none"}), 0);

    // The boot sweep sees both; the copy comes first.
    json j = PbbaJson({"activate", "--wait", "0", copy, ddb, data}, 3);
    const json* reported = DeviceIn(j, copy);
    ASSERT_NE(reported, nullptr) << j.dump(1);
    EXPECT_EQ((*reported)["outcome"], "copy") << j.dump(1);
    EXPECT_EQ((*reported)["copy_of"], c.original);
    EXPECT_THAT((*reported)["names"], ::testing::Contains(copy));
    EXPECT_EQ((*DeviceIn(j, c.original))["outcome"], "remounted") << j.dump(1);
    EXPECT_EQ(MountsAt(c.path), std::vector<std::string>{c.original});
    EXPECT_TRUE(MountPointsOf(copy).empty());

    // The copy alone (a hot-plug event) with the original in place, then
    // with the original unmounted: the original is looked at, the copy not
    // mounted.
    for (bool originalMounted : {true, false}) {
      if (!originalMounted) {
        ASSERT_EQ(RunHost({"umount", c.path}), 0);
      }
      j = PbbaJson({"activate", "--wait", "0", copy}, 3);
      EXPECT_EQ((*DeviceIn(j, copy))["outcome"], "copy") << j.dump(1);
      EXPECT_EQ(MountsAt(c.path), std::vector<std::string>{c.original}) << j.dump(1);
      EXPECT_TRUE(MountPointsOf(copy).empty());
    }
    // mount-stamped of the copy is refused: its stamp names the original.
    PbbaResult r = Pbba({"mount-stamped", copy});
    EXPECT_EQ(r.status, 1) << Why(r);
    EXPECT_EQ(MountsAt(c.path), std::vector<std::string>{c.original});
    EXPECT_EQ(Registered("/DiskStorage/" + Basename(data)), 1);
    ASSERT_TRUE(PullLoopDevice(copy));
  }
  json media = PbbaJson({"media", "show"}, 0);
  EXPECT_EQ(media["libraries"].size(), 1u) << media.dump(1);
  EXPECT_EQ(media["mount_paths"].size(), 1u) << media.dump(1);
}

TEST_F(RetireE2E, CopiesNothingTellsApartAreBothLeftForAPerson) {
  const std::vector<std::string> devs = Appliance(1);
  ASSERT_EQ(devs.size(), 2u);
  const std::string data = devs[1];
  const std::string path = "/DiskStorage/" + Basename(data);
  const std::string a = NewLoopDevice(), b = NewLoopDevice();
  ASSERT_EQ(RunHost({"umount", path}), 0);
  for (const std::string& copy : {a, b}) {
    ASSERT_EQ(RunHost({"dd", "if=" + data, "of=" + copy, "bs=1M", "status=none"}), 0);
  }
  // The original is gone: its stamp's name and its fstab line point at
  // neither copy.
  ASSERT_TRUE(PullLoopDevice(data));
  json j = PbbaJson({"activate", "--wait", "0", a, b}, 3);
  for (const std::string& copy : {a, b}) {
    const json* d = DeviceIn(j, copy);
    ASSERT_NE(d, nullptr) << j.dump(1);
    EXPECT_EQ((*d)["outcome"], "refused") << j.dump(1);
    EXPECT_THAT((*d)["reason"].get<std::string>(), HasSubstr("left for a person"));
    EXPECT_TRUE(MountPointsOf(copy).empty());
  }
  EXPECT_TRUE(MountsAt(path).empty());
  EXPECT_EQ(Registered(path), 1);
}

}  // namespace
