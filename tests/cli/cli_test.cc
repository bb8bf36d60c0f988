// The pbba command as a user meets it: exit statuses, help, the JSON shape
// of each command, and the error record of a failed call. Everything here
// runs against temporary directories and the simulated appliance; nothing
// mounts or formats (those cases run in the e2e sandbox).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/pbba_run.h"
#include "support/TestUtil.h"

namespace pbba::test {
namespace {

using nlohmann::json;

// Runs the pbba command through RunPbba and checks its exit status, its two output streams and the
// files it leaves behind. Run() puts the options from Globals() before a test's own arguments and
// keeps the full list in last, which Why() prints on failure. Appliance() writes the description
// of a simulated machine for --simulate. Runs within one test share a temporary directory, so a
// configuration accepted by one discover is what the next one is compared with. Tests that need
// other directories, or none, call RunPbba directly.
class PbbaCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body is not run, so a build without the
    // command reports skips, not failures.
    if (!PbbaBuilt()) GTEST_SKIP() << "pbba is not built (" << PbbaBinary() << ")";
    // --registry names a file that must exist; an empty one holds the defaults.
    ASSERT_TRUE(WriteFile(tmp.Join("registry.ini"), ""));
  }

  // Global options that keep every file of the run inside the temp dir.
  std::vector<std::string> Globals() const {
    // Built anew for each Run, so a test may set currentDir or mediaDb between runs; while they
    // are empty the paths under tmp are used.
    return {"--current",    currentDir.empty() ? tmp.Join("current") : currentDir,
            "--last-known", tmp.Join("last_known"),
            "--delta",      tmp.Join("delta"),
            "--error-dir",  tmp.Join("errors"),
            "--registry",   tmp.Join("registry.ini"),
            "--media-db",   mediaDb.empty() ? tmp.Join("media.db") : mediaDb,
            "--node",       "node1"};
  }

  // A small appliance: two internal disks (one SSD) and a NETAPP volume on
  // two SAS paths.
  std::string Appliance(const std::string& serial, const std::vector<std::string>& internal,
                        const std::vector<std::string>& members = {"/dev/sde", "/dev/sdf"}) {
    json disks = json::array();
    int target = 1;
    for (const auto& path : internal) {
      // substr(5) drops "/dev/", so /dev/sdb gets the serial "Ssdb". Targets count from 1, which
      // gives 0:0:1:0, then 0:0:2:0, all on host 0, apart from the volume's paths.
      disks.push_back({{"path", path},
                       {"address", "0:0:" + std::to_string(target++) + ":0"},
                       {"serial", "S" + path.substr(5)},
                       {"ssd", path == "/dev/sdb"}});
    }
    int lun = 0;
    for (const auto& path : members) {
      // Paths alternate between the two SAS hosts and share a LUN in pairs: indexes 0 to 3 become
      // 3:0:0:0, 4:0:0:0, 3:0:0:1 and 4:0:0:1.
      disks.push_back({{"path", path},
                       {"address", (lun % 2 ? "4:0:0:" : "3:0:0:") + std::to_string(lun / 2)},
                       {"vendor", "NETAPP"},
                       {"product", "INF-01-00"},
                       {"serial", "L" + path.substr(5)}});
      ++lun;
    }
    // The volume keeps its name, dm and wwid whatever the members are, so two appliances with
    // different members show a change inside mpatha and not a new volume. The extra braces make
    // "volumes" an array of one object.
    json appliance = {{"bios_serial", serial},
                      {"sas_hosts", {3, 4}},
                      {"disks", disks},
                      {"volumes",
                       {{{"name", "mpatha"},
                         {"dm", "dm-0"},
                         {"wwid", "3600a0980000000000000000000000001"},
                         {"paths", members}}}}};
    // The name is made of the serial and the member count only, for example appliance-SER1-2.json.
    // A second call with the same two overwrites the file even when the internal disks differ, so
    // finish the runs on one before making the other.
    const std::string file =
        tmp.Join("appliance-" + serial + "-" + std::to_string(members.size()) + ".json");
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method must return
    // the file name.
    EXPECT_TRUE(WriteFile(file, appliance.dump()));
    return file;
  }

  PbbaResult Run(std::vector<std::string> args, const std::string& stdinText = "") {
    // Global options have to stand before the command word, so the test's arguments are appended
    // to them.
    std::vector<std::string> all = Globals();
    all.insert(all.end(), args.begin(), args.end());
    last = all;
    return RunPbba(all, {"PBBA_LOG_DIR=" + tmp.Join("log")}, stdinText);
  }

  // Describes the latest Run only, since each Run overwrites last; call it before starting
  // another.
  std::string Why(const PbbaResult& r) const { return Describe(last, r); }

  TempDir tmp{"pbba-cli-test"};
  std::string mediaDb;
  std::string currentDir;
  std::vector<std::string> last;
};

// Expects 0 for help, also on a subcommand, and 2 for a command line that cannot be carried out as
// written, such as --role without its value or --jobs 0. Calls that are well formed but fail later
// exit with 1 in the tests below.
TEST_F(PbbaCli, ExitStatusOfUsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--help"}, 0},
      {{"plan", "--help"}, 0},
      {{"provision", "--help"}, 0},
      {{"media", "add-node", "--help"}, 0},
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"plan"}, 2},
      {{"plan", "/dev/sdz"}, 2},
      {{"plan", "/dev/sdz", "--role", "backup"}, 2},
      {{"provision", "/dev/sdz", "--role"}, 2},
      {{"provision"}, 2},
      {{"provision", "/dev/sdz", "/dev/sdy"}, 2},
      {{"provision", "--all-new"}, 2},
      {{"provision", "--ddb", "/dev/sdz", "--jobs", "0"}, 2},
      {{"mount-stamped"}, 2},
      {{"stamp"}, 2},
      {{"stamp", "show"}, 2},
      {{"media"}, 2},
      {{"media", "server"}, 2},
      {{"discover", "--no-such-option"}, 2},
  };
  // Runs without Globals(), so the argument list is exactly the case's own; the empty case really
  // is a bare "pbba". EXPECT lets the remaining cases run after a failure.
  for (const auto& c : cases) {
    PbbaResult r = RunPbba(c.args);
    EXPECT_EQ(r.status, c.status) << Describe(c.args, r);
  }
}

TEST_F(PbbaCli, HelpNamesEveryCommandExitStatusAndRegistryKey) {
  PbbaResult r = RunPbba({"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* text : {"discover",
                           "plan",
                           "provision",
                           "mount-stamped",
                           "stamp",
                           "media",
                           "--json",
                           "--simulate",
                           "--registry",
                           "--instance",
                           "--node",
                           "Exit status",
                           "--yes",
                           "sLumoraFileSystem",
                           "sLumoraDDBFileSystemArguments",
                           "sLumoraDataPathFileSystemArguments",
                           "sLumoraDiskLibraryPrefix",
                           "/var/lib/pbba",
                           "3 (activate)",
                           "(status) a device needs attention"}) {
    // A plain substring search: order and layout of the help are free, but renaming a command,
    // option or registry key fails here until this list follows.
    EXPECT_NE(r.out.find(text), std::string::npos) << "missing " << text << " in\n" << r.out;
  }
  PbbaResult p = RunPbba({"provision", "--help"});
  EXPECT_NE(p.out.find("--yes"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("--role"), std::string::npos) << p.out;
  PbbaResult st = RunPbba({"status", "--help"});
  EXPECT_NE(st.out.find("--problems"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("Runs without root"), std::string::npos) << st.out;
}

// The command reports the loaded library's version; the shared library next
// to it carries the same major number in its SONAME file name.
TEST_F(PbbaCli, VersionIsTheLibrarysAndItsMajorIsTheSoname) {
  PbbaResult r = RunPbba({"--version"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compares the whole output, so an extra word or a missing newline fails too.
  EXPECT_EQ(r.out, std::string("pbba ") + PBBA_VERSION + "\n");
  // Everything before the first dot: a version "4.2.1" would give "4" and so the file name
  // libpbba.so.4. Without a dot find returns npos and substr keeps the whole string.
  const std::string major =
      std::string(PBBA_VERSION).substr(0, std::string(PBBA_VERSION).find('.'));
  struct stat st;
  EXPECT_EQ(stat((std::string(PBBA_BINARY_DIR) + "/libpbba.so." + major).c_str(), &st), 0)
      << "no libpbba.so." << major << " beside the command";
}

TEST_F(PbbaCli, MediaCommandsBuildTheConfigurationShownBack) {
  // node1 is added twice on purpose: the repeat must succeed and still leave two nodes in the list
  // checked below.
  for (std::vector<std::string> args : {std::vector<std::string>{"media", "init"},
                                        {"media", "server", "vantor.test"},
                                        {"media", "add-node", "node1"},
                                        {"media", "add-node", "node2"},
                                        {"media", "add-node", "node1"}}) {
    PbbaResult r = Run(args);
    // Each command builds on the database the one before it left, so the first failure ends the
    // test.
    ASSERT_EQ(r.status, 0) << Why(r);
  }
  PbbaResult r = Run({"--json", "media", "show"});
  ASSERT_EQ(r.status, 0) << Why(r);
  json j = json::parse(r.out);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["server"], "vantor.test");
  ASSERT_EQ(j["nodes"].size(), 2u) << j.dump();
  EXPECT_EQ(j["nodes"][0]["name"], "node1");
  EXPECT_EQ(j["nodes"][1]["name"], "node2");
  // No library was added, yet both keys must be present. Indexing a missing key yields null, which
  // is not an array, so leaving one out fails here.
  EXPECT_TRUE(j["libraries"].is_array());
  EXPECT_TRUE(j["mount_paths"].is_array());

  PbbaResult text = Run({"media", "show"});
  ASSERT_EQ(text.status, 0) << Why(text);
  EXPECT_NE(text.out.find("vantor.test"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("node2"), std::string::npos) << text.out;
}

TEST_F(PbbaCli, MediaCommandOnAnUncreatableDatabaseFails) {
  ASSERT_TRUE(WriteFile(tmp.Join("file"), "x"));
  // "file" is a regular file, so no directory can be made beneath it. Unlike a permission bit,
  // this also stops a run as root.
  mediaDb = tmp.Join("file/sub/media.db");
  PbbaResult r = Run({"--json", "media", "init"});
  EXPECT_EQ(r.status, 1) << Why(r);
  json j = json::parse(r.out);
  EXPECT_EQ(j["ok"], false);
  // The failure is reported inside the JSON on standard output, and its message must name the
  // database path the user gave.
  EXPECT_NE(j["message"].get<std::string>().find(mediaDb), std::string::npos) << j.dump();
}

TEST_F(PbbaCli, StampShowRefusesAPathWithoutARealStampDirectory) {
  ASSERT_EQ(mkdir(tmp.Join("mnt").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(tmp.Join("elsewhere").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(tmp.Join("elsewhere/MagicString"), "ZNRKPBBABLKDEV"));
  ASSERT_EQ(mkdir(tmp.Join("linked").c_str(), 0755), 0);
  // The link leads to a directory with a MagicString file, so following it would find something
  // like a stamp. The command must refuse because the stamp directory itself is a link.
  ASSERT_EQ(symlink(tmp.Join("elsewhere").c_str(), tmp.Join("linked/.ZnrkLumora").c_str()), 0);
  struct Case {
    std::string path;
  } cases[] = {{tmp.Join("mnt")}, {tmp.Join("linked")}, {tmp.Join("missing")}};
  // The three paths differ in what is wrong: no stamp directory, a linked one, and no mount path
  // at all. All must give the same message with the path in it.
  for (const auto& c : cases) {
    PbbaResult r = Run({"stamp", "show", c.path});
    EXPECT_EQ(r.status, 1) << Why(r);
    EXPECT_NE(r.err.find("no stamp under " + c.path), std::string::npos) << Why(r);
  }
  struct stat st;
  // stat has to fail here: a command that only reads must not leave the missing directory behind.
  EXPECT_NE(stat(tmp.Join("missing").c_str(), &st), 0) << "stamp show created the mount path";
}

// Every file under dir with its content ("->target" for a link), so that a
// directory can be compared before and after a run.
std::map<std::string, std::string> TreeOf(const std::string& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  // The error_code overloads keep the walk from throwing, so a directory that is missing gives an
  // empty map. Callers that compare two trees should therefore also check something they expect to
  // find in one.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Keys are relative to dir and begin with a slash, such as "/a/bios_serial_num", so trees
    // under different roots can be compared.
    const std::string rel = it->path().string().substr(dir.size());
    // Links are tested first because is_regular_file follows them and would record the target's
    // content. The iterator does not descend into linked directories by default.
    if (it->is_symlink()) {
      tree[rel] = "->" + std::filesystem::read_symlink(it->path(), ec).string();
    } else if (it->is_regular_file()) {
      tree[rel] = ReadFile(it->path().string());
    } else {
      // A directory has an entry of its own, so one that is created or removed while empty still
      // changes the map.
      tree[rel] = "/";
    }
  }
  return tree;
}

// discover (and --accept) replaces the current and the last known
// configuration whole, so directories that are one another, or lie inside
// one of those two, are refused before anything is written: the
// configuration the user had is left byte for byte.
TEST_F(PbbaCli, DiscoverRefusesConfigurationDirectoriesThatOverlap) {
  const std::string appliance = Appliance("SER1", {"/dev/sdb"});
  const std::string root = tmp.Join("cfg");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(root + "/a/bios_serial_num", "OLD-SERIAL\n"));
  ASSERT_EQ(mkdir((root + "/a/inner").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(root + "/a/inner/bios_serial_num", "OLDER-SERIAL\n"));
  // A relative target is resolved from the directory holding the link, so root/link is another
  // name for root/a.
  ASSERT_EQ(symlink("a", (root + "/link").c_str()), 0);
  const std::string a = root + "/a", inner = root + "/a/inner", link = root + "/link";
  const std::string other = root + "/other", d = root + "/delta", e = root + "/errors";
  // Each case gives the four directories and a part of the message. Where an option is named in
  // it, that pins which directory is said to lie inside which, so swapping the two would fail.
  const struct {
    const char* label;
    std::string current, lastKnown, delta, errors;
    std::string says;
  } cases[] = {
      {"last known is current", a, a, d, e, "--current " + a + " and --last-known"},
      {"last known names current through a link", a, link, d, e, "are the same directory"},
      {"last known inside current", a, inner, d, e, "--last-known " + inner + " lies inside"},
      {"current inside last known", inner, a, d, e, "--current " + inner + " lies inside"},
      {"delta inside current", a, other, inner, e, "--delta " + inner + " lies inside"},
      {"errors inside last known", other, a, d, inner, "--error-dir " + inner + " lies inside"},
      {"errors inside current through a link", a, other, d, link + "/inner", "lies inside"},
  };
  // Taken once, before any run. The tree covers root whole, so a refused run that creates delta,
  // errors or other is caught as well as one that changes a file.
  const auto before = TreeOf(root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (bool accept : {false, true}) {
      // Spelled out instead of using Run(), because all four directories vary here and Globals()
      // fixes three of them under tmp.
      std::vector<std::string> args = {"--current",    c.current,
                                       "--last-known", c.lastKnown,
                                       "--delta",      c.delta,
                                       "--error-dir",  c.errors,
                                       "--registry",   tmp.Join("registry.ini"),
                                       "--media-db",   tmp.Join("media.db"),
                                       "--simulate",   appliance,
                                       "discover"};
      // The refusal must come with and without --accept, since the current configuration is
      // replaced in both cases.
      if (accept) args.push_back("--accept");
      PbbaResult r = RunPbba(args, {"PBBA_LOG_DIR=" + tmp.Join("log")});
      EXPECT_EQ(r.status, 1) << Describe(args, r);
      EXPECT_NE(r.err.find(c.says), std::string::npos) << Describe(args, r);
      EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << Describe(args, r);
      EXPECT_EQ(TreeOf(root), before) << "the configuration was changed";
    }
  }
  // Apart, --accept makes the last known configuration a copy of the new
  // current one, and leaves nothing beside them.
  std::vector<std::string> args = {"--current",    other,
                                   "--last-known", a,
                                   "--delta",      d,
                                   "--error-dir",  e,
                                   "--registry",   tmp.Join("registry.ini"),
                                   "--media-db",   tmp.Join("media.db"),
                                   "--simulate",   appliance,
                                   "discover",     "--accept"};
  PbbaResult r = RunPbba(args, {"PBBA_LOG_DIR=" + tmp.Join("log")});
  ASSERT_EQ(r.status, 0) << Describe(args, r);
  // a held OLD-SERIAL and the inner directory before this run. Equal trees show that it was
  // replaced and not merged, as other never had an inner directory.
  EXPECT_EQ(TreeOf(a), TreeOf(other));
  // Also rules out that the trees above were equal only because both were empty.
  EXPECT_EQ(ReadFile(a + "/bios_serial_num"), "SER1");
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    // A name containing ".new." would be a half-finished replacement left beside the
    // configuration.
    EXPECT_EQ(entry.path().filename().string().find(".new."), std::string::npos) << entry.path();
  }
}

// The descriptions the tree ships are descriptions --simulate takes: the
// example of the README and the captured test-bed, whose "comment" says
// what it describes.
TEST_F(PbbaCli, EveryShippedApplianceDescriptionIsTaken) {
  // The paths are relative to the source tree, so a description that is moved must be changed here
  // too.
  for (const char* file :
       {"examples/appliance.json", "tests/discovery/data/testbed-appliance.json"}) {
    SCOPED_TRACE(file);
    PbbaResult r =
        Run({"--simulate", std::string(PBBA_SOURCE_DIR) + "/" + file, "--json", "discover"});
    EXPECT_EQ(r.status, 0) << Why(r);
    EXPECT_EQ(json::parse(r.out, nullptr, false).value("ok", false), true) << Why(r);
  }
  // A comment is text; anything else under that key is a mistake.
  const std::string wrong = tmp.Join("comment-number.json");
  // The message must name the key at fault, "comment", and say which type it expects.
  ASSERT_TRUE(WriteFile(wrong, R"({"comment": 3, "disks": []})"));
  PbbaResult r = Run({"--simulate", wrong, "discover"});
  EXPECT_EQ(r.status, 1) << Why(r);
  EXPECT_NE(r.err.find("comment: must be a string"), std::string::npos) << Why(r);
}

TEST_F(PbbaCli, DiscoverReportsDisksFlagsAndTheDeltaAcrossRuns) {
  const std::string first = Appliance("SER1", {"/dev/sdb", "/dev/sdc"});
  // --accept stores this configuration as the last known one, which both later comparisons in this
  // test depend on.
  PbbaResult r = Run({"--simulate", first, "--json", "discover", "--accept"});
  ASSERT_EQ(r.status, 0) << Why(r);
  json j = json::parse(r.out);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["bios_serial"], "SER1");
  EXPECT_EQ(j["last_known"], false);
  // Two internal disks plus the two paths of mpatha: paths of a volume are listed as disks as
  // well.
  ASSERT_EQ(j["disks"].size(), 4u) << j.dump(1);
  std::map<std::string, json> byPath;
  // Keyed by device, so the checks that follow do not depend on the order of the list.
  for (const auto& d : j["disks"]) byPath[d["device"]] = d;
  EXPECT_EQ(byPath["/dev/sdb"]["ssd"], true);
  EXPECT_EQ(byPath["/dev/sdc"]["ssd"], false);
  EXPECT_EQ(byPath["/dev/sde"]["in_volume"], true);
  EXPECT_EQ(byPath["/dev/sdb"]["in_volume"], false);
  EXPECT_EQ(byPath["/dev/sdb"]["system_mount"], false);
  EXPECT_EQ(byPath["/dev/sde"]["transport"], "SAS");
  EXPECT_EQ(byPath["/dev/sdc"]["new"], true);
  // With no last known configuration every disk counts as new, volume paths included. JSON arrays
  // compare in order, so the sorted order is part of the check.
  EXPECT_EQ(j["delta"]["new_disks"], json({"/dev/sdb", "/dev/sdc", "/dev/sde", "/dev/sdf"}));
  EXPECT_EQ(j["delta"]["new_volumes"], json({"/dev/mapper/mpatha"}));
  ASSERT_EQ(j["volumes"].size(), 1u);
  EXPECT_EQ(j["volumes"][0]["members"], json({"/dev/sde", "/dev/sdf"}));
  // Nothing to read on a first run: the library records code 8 and goes on.
  ASSERT_EQ(j["notes"].size(), 1u) << j.dump(1);
  EXPECT_EQ(j["notes"][0]["code"], 8);
  EXPECT_EQ(j["notes"][0]["reason"], tmp.Join("last_known"));

  // The same machine again, this time without --accept: the delta must be empty, and the last
  // known configuration stays as the first run left it.
  r = Run({"--simulate", first, "--json", "discover"});
  ASSERT_EQ(r.status, 0) << Why(r);
  j = json::parse(r.out);
  EXPECT_EQ(j["last_known"], true);
  EXPECT_EQ(j["delta"]["new_disks"], json::array());
  EXPECT_EQ(j["delta"]["new_volumes"], json::array());
  EXPECT_EQ(j["delta"]["bios_serial_mismatch"], "");
  EXPECT_EQ(j["notes"], json::array());

  // Another machine's snapshot: sdc gone, sdd new, another serial number.
  const std::string second = Appliance("SER2", {"/dev/sdb", "/dev/sdd"});
  // Compared with the first run: sdb, sde and sdf are in both machines, so only sdc and sdd may
  // show up in the delta.
  r = Run({"--simulate", second, "--json", "discover"});
  ASSERT_EQ(r.status, 0) << Why(r);
  j = json::parse(r.out);
  EXPECT_EQ(j["delta"]["missing_disks"], json({"/dev/sdc"}));
  EXPECT_EQ(j["delta"]["new_disks"], json({"/dev/sdd"}));
  // The serial found now stands first and the last known one second.
  EXPECT_EQ(j["delta"]["bios_serial_mismatch"], "SER2:SER1");

  // The run before did not accept, so the text output still has the same differences to show.
  r = Run({"--simulate", second, "discover"});
  ASSERT_EQ(r.status, 0) << Why(r);
  for (const char* text : {"DEVICE", "IN-VOLUME", "SYSTEM-MOUNT", "/dev/sdd", "missing_disks",
                           "/dev/mapper/mpatha", "SER2:SER1"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << " missing in\n" << r.out;
  }
}

// Every discover starts from a fresh current directory: a disk that is gone
// is neither listed nor left in the snapshot, and the removal reaches the
// delta. Names with blanks inside are shown whole.
TEST_F(PbbaCli, DiscoverStartsFromAFreshSnapshotAndShowsNamesWhole) {
  // Builds its own description because Appliance() cannot set the vendor, product or serial of an
  // internal disk, and the blanks in those are what is tested.
  auto appliance = [&](const std::string& name, bool withSdc) {
    json disks = json::array();
    disks.push_back({{"path", "/dev/sdb"}, {"address", "0:0:1:0"}, {"serial", "SB"}});
    if (withSdc) {
      disks.push_back({{"path", "/dev/sdc"},
                       {"address", "0:0:2:0"},
                       {"vendor", "ATA"},
                       {"product", "WDC WD10EZEX-00B"},
                       {"serial", "WD-WCC6 Y0"}});
    }
    json j = {{"bios_serial", "SER1"}, {"disks", disks}};
    const std::string file = tmp.Join(name + ".json");
    EXPECT_TRUE(WriteFile(file, j.dump()));
    return file;
  };
  PbbaResult r = Run({"--simulate", appliance("both", true), "--json", "discover", "--accept"});
  ASSERT_EQ(r.status, 0) << Why(r);
  json j = json::parse(r.out);
  ASSERT_EQ(j["disks"].size(), 2u) << j.dump(1);
  EXPECT_EQ(j["disks"][1]["device"], "/dev/sdc");
  EXPECT_EQ(j["disks"][1]["product"], "WDC WD10EZEX-00B");
  EXPECT_EQ(j["disks"][1]["serial"], "WD-WCC6 Y0");
  // Blanks must survive the table as well, where they could be mistaken for column breaks.
  r = Run({"--simulate", appliance("both", true), "discover"});
  EXPECT_NE(r.out.find("WDC WD10EZEX-00B"), std::string::npos) << r.out;

  r = Run({"--simulate", appliance("one", false), "--json", "discover"});
  ASSERT_EQ(r.status, 0) << Why(r);
  j = json::parse(r.out);
  ASSERT_EQ(j["disks"].size(), 1u) << j.dump(1);
  EXPECT_EQ(j["disks"][0]["device"], "/dev/sdb");
  EXPECT_EQ(j["delta"]["missing_disks"], json({"/dev/sdc"}));
  // The earlier runs left an entry for sdc in current, so its absence shows that the directory was
  // replaced and not written over.
  EXPECT_FALSE(pbba::test::Exists(tmp.Join("current/sdc")));
  EXPECT_TRUE(pbba::test::Exists(tmp.Join("current/sdb")));
  // No new or old snapshot directory stays beside the current one.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    // The directory "current" has no dot in its name, so only a sibling such as "current.x"
    // matches.
    EXPECT_EQ(e.path().filename().string().find("current."), std::string::npos) << e.path();
  }
}

TEST_F(PbbaCli, MembersJoiningAndLeavingAVolumeAreOneEntryPerVolume) {
  PbbaResult r = Run({"--simulate", Appliance("SER1", {"/dev/sdb"}), "discover", "--accept"});
  ASSERT_EQ(r.status, 0) << Why(r);
  // Two members more: the library's entry "mpatha:/dev/sdg /dev/sdh " reads
  // back as two words, shown again as the one entry it is.
  const std::string grown =
      Appliance("SER1", {"/dev/sdb"}, {"/dev/sde", "/dev/sdf", "/dev/sdg", "/dev/sdh"});
  // Accepted, so that the last step is compared with four members and not with the original two.
  r = Run({"--simulate", grown, "--json", "discover", "--accept"});
  ASSERT_EQ(r.status, 0) << Why(r);
  json j = json::parse(r.out);
  EXPECT_EQ(j["delta"]["new_disks_in_volume"], json({"mpatha:/dev/sdg /dev/sdh"})) << j.dump(1);
  // A path that joins a volume is reported twice, once under the volume and once as a new disk.
  EXPECT_EQ(j["delta"]["new_disks"], json({"/dev/sdg", "/dev/sdh"}));

  // From sde, sdf, sdg, sdh to sde, sdh. As the second path, sdh moves from address 4:0:0:1 to
  // 4:0:0:0, yet it must not be reported as leaving or joining.
  const std::string shrunk = Appliance("SER1", {"/dev/sdb"}, {"/dev/sde", "/dev/sdh"});
  r = Run({"--simulate", shrunk, "--json", "discover"});
  ASSERT_EQ(r.status, 0) << Why(r);
  j = json::parse(r.out);
  EXPECT_EQ(j["delta"]["missing_disks_in_volume"], json({"mpatha:/dev/sdf /dev/sdg"})) << j.dump(1);
  EXPECT_EQ(j["delta"]["new_disks_in_volume"], json::array());
}

TEST_F(PbbaCli, FailedCallPrintsTheErrorRecordAndExitsOne) {
  ASSERT_TRUE(WriteFile(tmp.Join("file"), "x"));
  const std::string current = tmp.Join("file/current");
  const std::string appliance = Appliance("SER1", {"/dev/sdb"});
  // Read by Globals(), so both runs below use a current directory that lies under a regular file
  // and cannot be created.
  currentDir = current;
  PbbaResult r = Run({"--simulate", appliance, "discover"});
  EXPECT_EQ(r.status, 1) << Why(r);
  EXPECT_NE(r.err.find("error 0x7 (7): Failed to dump the current storage configuration"),
            std::string::npos)
      << Why(r);
  EXPECT_NE(r.err.find("reason: " + current), std::string::npos) << Why(r);
  // In text mode the error goes to standard error alone, so a script reading standard output gets
  // nothing it could take for a result.
  EXPECT_EQ(r.out, "");

  // With --json the same failure is an object on standard output that also names the library call
  // that failed.
  r = Run({"--simulate", appliance, "--json", "discover"});
  EXPECT_EQ(r.status, 1) << Why(r);
  json j = json::parse(r.out);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["function"], "StorageManager::Initialize");
  // Asserted before back() is called, which is undefined on an empty array.
  ASSERT_GE(j["errors"].size(), 1u) << j.dump(1);
  // The last record is the one checked, so earlier ones may be added freely. This local hides the
  // fixture's last, which Why() still uses.
  const json& last = j["errors"].back();
  EXPECT_EQ(last["code"], 7);
  EXPECT_EQ(last["description"], "Failed to dump the current storage configuration");
  EXPECT_EQ(last["reason"], current);
}

// The library's raw log lines come with -vv only; -v alone shows steps.
TEST_F(PbbaCli, VerboseTwiceEchoesTheLibraryLogToStandardError) {
  const std::string appliance = Appliance("SER1", {"/dev/sdb"});
  const std::string logLine =
      "log: StorageManager::Initialize: Successfully dumped current storage configuration";
  const struct {
    std::vector<std::string> flags;
    bool echoed;
  } cases[] = {{{}, false},     {{"-q"}, false},
               {{"-v"}, false}, {{"--verbose"}, false},
               {{"-vv"}, true}, {{"--verbose", "--verbose"}, true}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--simulate", appliance, "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("discover");
    PbbaResult r = Run(args);
    ASSERT_EQ(r.status, 0) << Why(r);
    // Compares two booleans, so one line checks that the log appears with -vv and that it is
    // absent otherwise.
    EXPECT_EQ(r.err.find(logLine) != std::string::npos, c.echoed) << Why(r);
    if (!c.echoed) {
      // Stricter than the missing log line: with --json, a successful run at lower verbosity, -v
      // included, must leave standard error empty.
      EXPECT_EQ(r.err, "") << Why(r);
    }
    EXPECT_NO_THROW(json::parse(r.out)) << "log lines leaked into the JSON: " << r.out;
  }
  // Quiet and verbose contradict each other, which is a usage error (2) and not a failed call (1).
  PbbaResult both = Run({"--simulate", appliance, "-q", "-v", "discover"});
  EXPECT_EQ(both.status, 2) << Why(both);
}

TEST_F(PbbaCli, BadApplianceDescriptionIsReported) {
  // The path lacks its "/dev/" prefix. The command line itself is well formed, so the status is 1,
  // and the message points to the option that named the file.
  ASSERT_TRUE(WriteFile(tmp.Join("bad.json"), "{ \"disks\": [ { \"path\": \"sdb\" } ] }"));
  PbbaResult r = Run({"--simulate", tmp.Join("bad.json"), "discover"});
  EXPECT_EQ(r.status, 1) << Why(r);
  EXPECT_NE(r.err.find("--simulate"), std::string::npos) << Why(r);
}

TEST_F(PbbaCli, StampShowPrintsEveryFieldOfTheStamp) {
  // File name and content of each field. The one list serves to write the stamp, to count the
  // fields and to check their values, so a new field is added here only.
  const std::vector<std::pair<std::string, std::string>> stamp = {
      {"MagicString", "ZNRKPBBABLKDEV"},
      {"Version", "1"},
      {"Name", "/dev/sdc"},
      {"Type", "2"},
      {"MountPath", "/DiskStorage/sdc"},
      {"SerialNumber", "SER1"},
      {"DiskLibrary", "LumoraDiskLibrary_node1"},
      {"LibraryType", "3"},
      {"LibraryId", "5"},
      {"DeviceId", "7"},
      {"DeviceControllerId", "8"},
      {"ZellandId", "2"},
      {"Vantor", "vantor.test"},
      {"FRHostId", "1"}};
  for (const auto& [file, value] : stamp) {
    // Nothing in this test makes mnt/.ZnrkLumora, so WriteFile has to create the parent
    // directories.
    ASSERT_TRUE(WriteFile(tmp.Join("mnt/.ZnrkLumora/" + file), value));
  }
  const std::string appliance = Appliance("SER1", {"/dev/sdb"});
  PbbaResult r = Run({"--simulate", appliance, "--json", "stamp", "show", tmp.Join("mnt")});
  ASSERT_EQ(r.status, 0) << Why(r);
  json j = json::parse(r.out);
  // Equal sizes rule out an extra field, which the loop below would not notice.
  ASSERT_EQ(j["stamp"].size(), stamp.size()) << j.dump(1);
  // Values are compared as strings, so LibraryId must come out as "5" and not as the number 5.
  for (const auto& [file, value] : stamp) EXPECT_EQ(j["stamp"][file], value) << file;

  r = Run({"--simulate", appliance, "stamp", "show", tmp.Join("mnt")});
  ASSERT_EQ(r.status, 0) << Why(r);
  // None of the files holds the word "datapath": the text form adds the role in words.
  EXPECT_NE(r.out.find("role datapath"), std::string::npos) << r.out;
  // The spacing is checked as well: 11 letters and 9 blanks put the value at column 20, so
  // changing the column width breaks this line.
  EXPECT_NE(r.out.find("DiskLibrary         LumoraDiskLibrary_node1"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace pbba::test
