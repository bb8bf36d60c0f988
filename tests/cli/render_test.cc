// The pbba command's renderers and decisions, tested in-process over the
// CLI's object library: tables, the words for what a device holds, progress
// lines from step events, the plan view, the format confirmation, error
// records, and outside text on a terminal.
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/foundation/PBBAError.h>
#include <pbba/manager/ProvisioningPlan.h>

#include "cli/DevicePlan.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/ProvisionMany.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba::cli {
namespace {

// Feeds hand-built device contents, step events, plans and error records to the command's
// rendering and consent code, and compares the text, JSON and decisions that come out with
// literals. Events go through ProgressPrinter, where Render gives the wording and OnEvent prints
// and collects. Library plans go through ViewOf to become a Plan, which is printed, turned into
// JSON or handed to ConfirmConsent and ConfirmQuestion. Error records are pushed, thrown, caught
// and read back with ErrorReportOf before printing. Most tests loop over a table of cases and name
// the case on failure; no state passes from one test to another.
TEST(CliTable, PadsEveryColumnToItsWidestCellAndTrimsTheLineEnd) {
  Table t({"A", "LONG HEADER", "C"});
  t.AddRow({"wide cell", "x"});  // shorter than the header: padded
  t.AddRow({"", "", "last"});
  std::ostringstream out;
  t.Print(out);
  // Columns are two spaces apart: "wide cell" takes 9 characters, so the second column starts at
  // 11, and "LONG HEADER" takes 11 more, so the third starts at 24, where "last" stands after two
  // empty cells. The row that ends at "x" has no padding behind it.
  EXPECT_EQ(out.str(),
            "A          LONG HEADER  C\n"
            "wide cell  x\n"
            "                        last\n");
}

TEST(CliDescribe, WordsForWhatADeviceHolds) {
  struct Case {
    // Used only in the failure message, to tell which row broke.
    const char* name;
    BlockDevContent content;
    const char* expected;
  };
  // Forwards however many arguments a case gives, so the probe's error text and the contradiction
  // flag at the end can be left out where they do not matter.
  auto content = [](auto... args) { return pbba::test::MakeContent(args...); };
  // Blank and unreadable contents have the same empty fields and differ only in the first
  // argument, so Describe has to look at readability before it may say blank. The usage decides
  // between "file system" and "signature", and a partition table found beside a signature is
  // appended after "; " rather than dropped.
  const Case cases[] = {
      {"blank", content(true, "", "", "", ""), "nothing recognisable (blank)"},
      {"unreadable", content(false, "", "", "", "", "Permission denied"),
       "cannot be read (Permission denied)"},
      {"unreadable without reason", content(false, "", "", "", ""), "cannot be read"},
      {"file system with label", content(true, "ext4", "data", "filesystem", ""),
       "ext4 file system labelled \"data\""},
      {"raid signature", content(true, "linux_raid_member", "", "raid", ""),
       "linux_raid_member signature"},
      {"partition table only", content(true, "", "", "", "gpt"), "a gpt partition table"},
      {"signature and partition table", content(true, "xfs", "", "filesystem", "dos"),
       "xfs file system; a dos partition table"},
      // Refused by the library as holding data: never shown as blank.
      {"contradicting signatures", content(true, "", "", "", "", "", true),
       "signatures that contradict one another"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(c.content), c.expected) << c.name;
  }
}

using Kind = pbba::ProvisioningEvent::Kind;
using Step = pbba::ProvisioningStep;
using Outcome = pbba::StepOutcome;

// An event of /dev/sdc; the fields a step does not fill stay empty.
pbba::ProvisioningEvent Event(Kind kind, Step step, Outcome outcome = Outcome::kDone,
                              const std::string& path = "", const std::string& fileSystem = "",
                              const std::string& reason = "") {
  // Fields without a parameter here, such as content, foundFileSystem and elapsed, keep their
  // defaults; a test that needs one sets it on the returned event. The untouched elapsed time is
  // what prints as "(0 ms)" in the endings below.
  pbba::ProvisioningEvent e;
  e.kind = kind;
  e.step = step;
  e.device = "/dev/sdc";
  // A start carries kDone as well, since nothing has ended yet; kind, not outcome, tells a start
  // from an ending.
  e.outcome = outcome;
  e.path = path;
  e.fileSystem = fileSystem;
  e.reason = reason;
  return e;
}

// Which events make a progress line, and what it says from the event's
// fields: the start and end of each step a user follows, nothing for the
// checks, the probe and the mount path.
TEST(CliProgress, EventsThatMakeAProgressLine) {
  struct Case {
    pbba::ProvisioningEvent event;
    const char* step;  // nullptr: no line
    // Must not be null even in a case without a line, because the trace below appends it to a
    // std::string; such cases use "".
    const char* detail;
  };
  // The type wanted and the type found are separate fields: ext4 is what staging asked for and xfs
  // what was mounted, and the detail has to name both.
  pbba::ProvisioningEvent otherType =
      Event(Kind::kFailed, Step::kStage, Outcome::kOtherFileSystem, "/a", "ext4");
  otherType.foundFileSystem = "xfs";
  // A failed staging ends in "(not staged)", while a failure of the other steps shown here starts
  // with "failed: ", because a device that does not stage is an ordinary finding and not an error.
  // Several library steps can share one label: creating the disk library and adding a mount path
  // both show as "register".
  const Case cases[] = {
      {Event(Kind::kStarted, Step::kStage, Outcome::kDone, "/DiskStorage/sdc_Staging", "ext4"),
       "staging", "staging /dev/sdc at /DiskStorage/sdc_Staging"},
      {Event(Kind::kFailed, Step::kStage, Outcome::kFailed, "/DiskStorage/sdc_Staging", "ext4"),
       "staging", "did not mount at /DiskStorage/sdc_Staging with ext4 (not staged)"},
      {otherType, "staging", "mounted at /a with xfs, not ext4 (not staged)"},
      {Event(Kind::kFailed, Step::kStage, Outcome::kInvalidRole), "staging",
       "invalid block device type (not staged)"},
      {Event(Kind::kFinished, Step::kStage, Outcome::kDone, "/x_Staging", "ext4"), "staging",
       "mounted at /x_Staging with ext4"},
      {Event(Kind::kFinished, Step::kStage, Outcome::kAlreadyMounted, "/a", "ext4"), "staging",
       "already mounted at /a with ext4"},
      {Event(Kind::kStarted, Step::kFormat, Outcome::kDone, "", "ext4"), "format",
       "formatting with ext4 ..."},
      {Event(Kind::kFinished, Step::kFormat, Outcome::kDone, "", "ext4"), "format",
       "new ext4 file system"},
      {Event(Kind::kFailed, Step::kFormat, Outcome::kLocked, "", "ext4"), "format",
       "failed: locked by another program"},
      {Event(Kind::kFailed, Step::kFormat, Outcome::kFailed, "", "ext4"), "format",
       "failed: format with ext4 failed"},
      {Event(Kind::kFailed, Step::kFormat, Outcome::kRefused, "", "", "cannot be read"), "format",
       "failed: refused: it cannot be read"},
      {Event(Kind::kStarted, Step::kUnmount, Outcome::kDone, "/a"), "unmount",
       "unmounting from /a ..."},
      {Event(Kind::kFinished, Step::kUnmount, Outcome::kDone, "/a"), "unmount", "unmounted /a"},
      {Event(Kind::kFailed, Step::kUnmount, Outcome::kFailed, "/a"), "unmount",
       "failed: failed to unmount /a"},
      {Event(Kind::kFinished, Step::kMount, Outcome::kDone, "/m", "ext4"), "mount",
       "mounted at /m with ext4"},
      {Event(Kind::kFailed, Step::kMount, Outcome::kFailed, "/m", "ext4"), "mount",
       "failed: did not mount at /m with ext4"},
      {Event(Kind::kStarted, Step::kUpdateSystemConfig, Outcome::kDone, "/m"), "fstab",
       "entering /m in /etc/fstab ..."},
      {Event(Kind::kFinished, Step::kUpdateSystemConfig, Outcome::kDone, "/m"), "fstab",
       "/etc/fstab mounts it at /m"},
      {Event(Kind::kFailed, Step::kUpdateSystemConfig, Outcome::kFailed, "/m"), "fstab",
       "failed: the /etc/fstab update failed"},
      {Event(Kind::kFinished, Step::kCreateDiskLibrary, Outcome::kDone, "/DDBStorage/sdb"),
       "register", "disk library created with the DDB at /DDBStorage/sdb"},
      {Event(Kind::kFailed, Step::kCreateDiskLibrary, Outcome::kNoDDBMountPath), "register",
       "failed: no DDB mount path to create the disk library with"},
      {Event(Kind::kFinished, Step::kAddMountPath, Outcome::kDone, "/m"), "register",
       "mount path /m added to the disk library"},
      {Event(Kind::kFailed, Step::kWriteStamp, Outcome::kValuesUnreadable), "stamp",
       "failed: the stamp's values could not be read"},
      {Event(Kind::kFinished, Step::kWriteStamp, Outcome::kDone, "/m"), "stamp",
       "stamp written under /m"},
      {Event(Kind::kFinished, Step::kReadStamp, Outcome::kDone, "/x"), nullptr, ""},
      {Event(Kind::kFailed, Step::kValidateStamp, Outcome::kFailed, "", "", "x"), nullptr, ""},
      {Event(Kind::kFinished, Step::kProbe, Outcome::kDone, "", "", "x"), nullptr, ""},
      {Event(Kind::kStarted, Step::kCreateMountPath, Outcome::kDone, "/m"), nullptr, ""},
  };
  // Counts how many steps the printer should keep, derived from the same table. Of its 24 cases
  // with a line, three are starts of format, unmount and fstab and are not kept, which leaves 21;
  // adding a case needs no number changed here.
  size_t kept = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(pbba::StepName(c.event.step)) + " " + c.detail);
    ProgressStep step;
    // Render is called without a printer, so the wording is checked apart from what gets printed
    // or collected.
    const bool shown = ProgressPrinter::Render(c.event, &step);
    EXPECT_EQ(shown, c.step != nullptr);
    // Tests both conditions so that a mismatch already reported above does not go on to compare
    // against a null step name or a step that was never filled in.
    if (!shown || c.step == nullptr) continue;
    EXPECT_EQ(step.step, c.step);
    EXPECT_EQ(step.detail, c.detail);
    EXPECT_EQ(step.started, c.event.kind == Kind::kStarted);
    // Staging is the one step whose start is kept along with its ending.
    if (c.event.kind != Kind::kStarted || c.event.step == Step::kStage) ++kept;
  }
  // The second pass sends the same events through one printer, in table order, to check what it
  // collects over a run. It is made without the every-step option, so the last four cases leave no
  // trace in it.
  std::ostringstream out;
  ProgressPrinter printer(&out);
  for (const auto& c : cases) printer.OnEvent(c.event);
  // Every line is printed; the starts other than the staging's are not kept.
  EXPECT_EQ(printer.steps().size(), kept);
  EXPECT_EQ(printer.StepsJson().size(), kept);
  // Only the first line is compared, since the wording of the rest was checked above. It adds what
  // Render leaves out: the indent, the bracketed label and the padding that lines up the details.
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')),
            "  [staging]   staging /dev/sdc at /DiskStorage/sdc_Staging");
}

// With every step (-v) the checks, the probe and the mount path show under
// their step names; a check that fails is the plan's decision, not an error.
// They are never kept for the JSON steps.
TEST(CliProgress, EveryStepShowsTheChecksButKeepsOnlyTheFollowedSteps) {
  pbba::ProvisioningEvent probed = Event(Kind::kFinished, Step::kProbe);
  // Readable with nothing else set is the blank content of the Describe test, so its words appear
  // here after "holds".
  probed.content.readable = true;
  const struct {
    pbba::ProvisioningEvent event;
    // Short labels are padded so that details line up: "[probe]" is 7 characters and its detail
    // starts 12 after the indent. "[read-stamp]" is already 12 long, so it gets a single space and
    // its detail starts at 13.
    const char* line;
  } cases[] = {
      {Event(Kind::kStarted, Step::kReadStamp, Outcome::kDone, "/s"),
       "  [read-stamp] reading the stamp under /s ..."},
      {Event(Kind::kFailed, Step::kReadStamp, Outcome::kFailed, "/s"),
       "  [read-stamp] no stamp could be read (0 ms)"},
      {Event(Kind::kFailed, Step::kValidateStamp, Outcome::kFailed, "", "", "serial differs"),
       "  [validate-stamp] the stamp does not validate: serial differs (0 ms)"},
      {Event(Kind::kFinished, Step::kValidateStamp, Outcome::kDone, "", "", "a valid stamp"),
       "  [validate-stamp] a valid stamp (0 ms)"},
      {probed, "  [probe]     holds nothing recognisable (blank) (0 ms)"},
      {Event(Kind::kFailed, Step::kCreateMountPath, Outcome::kFailed, "/m"),
       "  [mount-path] failed: failed to create /m (0 ms)"},
  };
  std::ostringstream out;
  ProgressPrinter printer(&out, /*everyStep=*/true);
  std::string expected;
  for (const auto& c : cases) {
    printer.OnEvent(c.event);
    expected += std::string(c.line) + "\n";
    ProgressStep step;
    // The same event that OnEvent has just printed must still give no line from Render, which
    // shows that the extra lines come from the printer's option and not from a wider Render.
    EXPECT_FALSE(ProgressPrinter::Render(c.event, &step)) << c.line << ": shown without -v";
  }
  // Compares the whole stream, so an extra line, a missing one or a changed order fails as well.
  EXPECT_EQ(out.str(), expected);
  EXPECT_TRUE(printer.steps().empty());
}

// An ending says how long its step took; a start says nothing of time.
TEST(CliProgress, EndingsCarryTheirElapsedTime) {
  using std::chrono::milliseconds;
  // Below 1000 ms the time is shown in whole milliseconds, below a minute in seconds with one
  // decimal, and from there in minutes and two-digit seconds: 754000 ms is 12 * 60 + 34 seconds.
  // The unit is chosen before rounding, which is why 59999 ms reads "60.0 s" and not "1 min 00 s".
  const struct {
    milliseconds elapsed;
    const char* shown;
  } cases[] = {{milliseconds(0), "0 ms"},
               {milliseconds(999), "999 ms"},
               {milliseconds(1000), "1.0 s"},
               {milliseconds(12345), "12.3 s"},
               {milliseconds(59999), "60.0 s"},
               {milliseconds(60000), "1 min 00 s"},
               {milliseconds(754000), "12 min 34 s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressPrinter::Elapsed(c.elapsed), c.shown) << c.elapsed.count();
  }

  std::ostringstream out;
  ProgressPrinter printer(&out);
  // The start is printed but not kept, so the two lines of output become a single JSON step below.
  printer.OnEvent(Event(Kind::kStarted, Step::kFormat, Outcome::kDone, "", "ext4"));
  pbba::ProvisioningEvent done = Event(Kind::kFinished, Step::kFormat, Outcome::kDone, "", "ext4");
  done.elapsed = std::chrono::milliseconds(2100);
  printer.OnEvent(done);
  EXPECT_EQ(out.str(),
            "  [format]    formatting with ext4 ...\n"
            "  [format]    new ext4 file system (2.1 s)\n");
  const nlohmann::json steps = printer.StepsJson();
  // Has to stop the test when the size is wrong, because indexing an empty const JSON array is
  // undefined behaviour.
  ASSERT_EQ(steps.size(), 1u) << steps.dump();
  EXPECT_EQ(steps[0]["step"], "format");
  // The JSON detail leaves out the "(2.1 s)" of the printed line; the time has its own field, as a
  // number of seconds (2100 ms gives 2.1).
  EXPECT_EQ(steps[0]["detail"], "new ext4 file system");
  EXPECT_DOUBLE_EQ(steps[0]["seconds"].get<double>(), 2.1);
}

// The plan as pbba shows it, from the library's plan.
TEST(CliPlanView, StampStateReasonsAndRefusal) {
  struct Case {
    const char* name;
    pbba::StampState stamp;
    bool staged;
    // Passed to ViewOf beside the plan rather than set in it. It separates a stamp that is absent
    // from one that is there but wrong, which the library's stamp state alone does not: both are
    // kInvalid.
    bool stampDirectory;
    const char* refusal;
    // The stamp word expected both in the view and in its JSON.
    const char* shown;
    std::vector<std::string> why;
  };
  // The two kInvalid cases differ only in the stamp directory: without it the view says "none" and
  // "it carries no stamp", with it "invalid" and the check's own reason. An unreadable stamp is
  // also "none" but keeps its reason, while a valid one needs no explanation, so its reason is
  // dropped.
  const Case cases[] = {
      {"not staged",
       pbba::StampState::kNotRead,
       false,
       false,
       "",
       "none",
       {"did not stage", "holds nothing recognisable (blank)"}},
      {"refused",
       pbba::StampState::kNotRead,
       false,
       false,
       "cannot be read",
       "none",
       {"did not stage", "holds nothing recognisable (blank)",
        "will not be formatted: it cannot be read"}},
      {"stamp unreadable",
       pbba::StampState::kUnreadable,
       true,
       true,
       "",
       "none",
       {"staged", "the check"}},
      // The check of a stamp that is not there is no detail worth showing.
      {"no stamp directory",
       pbba::StampState::kInvalid,
       true,
       false,
       "",
       "none",
       {"staged", "it carries no stamp"}},
      {"stamp of another appliance",
       pbba::StampState::kInvalid,
       true,
       true,
       "",
       "invalid",
       {"staged", "the check"}},
      {"valid", pbba::StampState::kValid, true, true, "", "valid", {"staged"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pbba::ProvisioningPlan plan;
    plan.device = "/dev/sdc";
    plan.role = BLKDEV_TYPE_DATAPATH;
    plan.fileSystem = "ext4";
    plan.staged = c.staged;
    plan.stagingMountPath = c.staged ? "/DiskStorage/sdc_Staging" : "";
    plan.stageReason = c.staged ? "staged" : "did not stage";
    plan.stamp = c.stamp;
    // Set in every case, even where no stamp was read, so that the expected reasons show when the
    // view passes it on and when it holds it back.
    plan.stampReason = "the check";
    plan.probed = !c.staged;
    // Also set for staged devices, yet "holds nothing recognisable" is expected only where the
    // device was probed: the view must not report contents nobody looked for.
    plan.content.readable = true;
    plan.refusal = c.refusal;
    plan.format = !c.staged;
    plan.ddbMountPath = "/DDBStorage/sdb";
    const Plan p = ViewOf(plan, "datapath", plan.content, c.stampDirectory);
    EXPECT_EQ(p.stamp, c.shown);
    // The order counts too: the staging result comes first, then what the device holds or its
    // stamp, then the refusal.
    EXPECT_EQ(p.why, c.why);
    EXPECT_EQ(p.formatRefused, *c.refusal != '\0');
    const nlohmann::json j = p.ToJson();
    EXPECT_EQ(j["stamp"], c.shown);
    EXPECT_EQ(j["ddb_mount_path"], "/DDBStorage/sdb");
    EXPECT_EQ(j["staging_mount_path"], c.staged ? "/DiskStorage/sdc_Staging" : "");
    if (p.formatRefused) {
      // The refusal is stored as a phrase without a subject. The JSON puts the device name before
      // it, "/dev/sdc cannot be read", while the reasons above use "it".
      EXPECT_EQ(j["refusal"], std::string("/dev/sdc ") + c.refusal);
    }
  }
}

// The plan reads as a plan: a blank device's staging is its expected first
// step, not a failure, and a step left out because the device has it
// already says so rather than reading as the device's state.
TEST(CliPlanView, RowsSayWhatThisRunDoesAndWhatTheDeviceIs) {
  struct Case {
    const char* name;
    bool staged, blank;
    pbba::StampState stamp;
    std::vector<std::string> rows;  // in the printed plan
    // Text that must appear nowhere in the printed plan. The "  no  " of one case, with spaces on
    // both sides, catches a bare "no" without its explanation but does not match "no, data kept".
    std::vector<std::string> never;
  } cases[] = {
      {"a blank disk",
       false,
       true,
       pbba::StampState::kNotRead,
       {"staging   new device  it is blank", "format    yes", "register  yes", "stamp     yes"},
       {"failed"}},
      {"set up already",
       true,
       false,
       pbba::StampState::kValid,
       {"staging   done", "format    no, data kept", "register  no, already done",
        "stamp     no, already done"},
       {"failed", "  no  "}},
      {"a file system of another machine",
       true,
       false,
       pbba::StampState::kInvalid,
       {"format    no, data kept", "register  yes", "stamp     yes"},
       {"already"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pbba::ProvisioningPlan plan;
    plan.device = "/dev/sdc";
    plan.role = BLKDEV_TYPE_DATAPATH;
    plan.fileSystem = "ext4";
    plan.staged = c.staged;
    plan.stagingMountPath = c.staged ? "/DiskStorage/sdc_Staging" : "";
    // The blank disk gets a reason that explains the missing staging, and its row is expected to
    // read "new device" rather than a failure.
    plan.stageReason = c.blank ? "it is blank: there is no file system to stage yet" : "staged";
    plan.blank = c.blank;
    plan.probed = !c.staged;
    plan.content.readable = true;
    plan.stamp = c.stamp;
    plan.stampReason = "its stamp is of another machine";
    plan.format = !c.staged;
    // Both actions follow the stamp: a valid one means the device is registered and stamped
    // already. In the third case the file system is staged and kept, but the stamp is not valid,
    // so both rows must say "yes" and "already" must not appear.
    plan.addToLibrary = plan.dumpBlkDevInfo = c.stamp != pbba::StampState::kValid;
    Plan p = ViewOf(plan, "datapath", plan.content, true);
    p.libraryState = 1;
    std::ostringstream out;
    p.Print(out);
    // The expected rows include the padding between the columns, so a change of label width in
    // Print fails here as well.
    for (const std::string& row : c.rows)
      EXPECT_NE(out.str().find(row), std::string::npos) << row << "\n" << out.str();
    for (const std::string& word : c.never) {
      EXPECT_EQ(out.str().find(word), std::string::npos) << word << "\n" << out.str();
    }
  }
}

// A format goes on with --yes or a "yes" typed on a terminal; taking a
// device over from a mount of the user's needs --take-over (or the "yes"),
// never --yes alone; a terminal-less run without the flag is refused, and
// the refusal names the flag. Both name the disk by its identity.
TEST(CliConfirm, ConsentQuestionAndAnswers) {
  struct Case {
    bool format, mountedElsewhere;
    bool yes, takeOver, terminal;
    Consent consent;
    // Looked for in the refusal if there is one and otherwise in the question, which is also built
    // for cases where consent is already given and nobody would be asked.
    const char* says;  // in the refusal and the question
    const char* flag;  // the refusal names it
  };
  // Each need is weighed separately: --yes covers the format and --take-over the foreign mount. If
  // every need is covered the run goes on; if one is left, a terminal asks and a run without one
  // is refused with the flag still needed. With both needs and only --yes given, the format is
  // covered but the mount is not, so the refusal asks for --take-over.
  const Case cases[] = {
      {true, false, true, false, false, Consent::kGranted, "Format it as ext4", ""},
      {true, false, true, false, true, Consent::kGranted, "Format it as ext4", ""},
      {true, false, false, false, true, Consent::kAsk, "Format it as ext4", ""},
      {true, false, false, false, false, Consent::kRefused, "nothing recognisable (blank)",
       "pass --yes"},
      {true, false, false, true, false, Consent::kRefused, "would be formatted", "pass --yes"},
      {false, true, false, true, false, Consent::kGranted, "mount it at /DiskStorage/sdc", ""},
      {false, true, true, false, false, Consent::kRefused, "is mounted at /mnt/x",
       "pass --take-over"},
      {false, true, true, false, true, Consent::kAsk, "Unmount it there", ""},
      {false, true, false, false, true, Consent::kAsk, "mount it at /DiskStorage/sdc", ""},
      {false, true, false, false, false, Consent::kRefused, "is mounted at /mnt/x",
       "pass --take-over"},
      // Both: each needs its own consent.
      {true, true, true, true, false, Consent::kGranted, "Format it as ext4", ""},
      {true, true, false, true, false, Consent::kRefused, "would be formatted", "pass --yes"},
      {true, true, true, false, false, Consent::kRefused, "is mounted at /mnt/x",
       "pass --take-over"},
      {true, true, false, false, true, Consent::kAsk, "It is then formatted as ext4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "format " << c.format << " elsewhere " << c.mountedElsewhere << " yes " << c.yes
                 << " take-over " << c.takeOver << " terminal " << c.terminal);
    Plan p;
    p.fileSystem = "ext4";
    p.content.readable = true;
    p.format = c.format;
    p.properPath = "/DiskStorage/sdc";
    if (c.mountedElsewhere) p.mountedElsewhere = "/mnt/x";
    p.identity.device = "/dev/sdc";
    // 32 << 20 is 33554432 bytes, which the identity text shows as "32.0 MiB".
    p.identity.sizeBytes = 32 << 20;
    p.identity.vendor = "ACME";
    p.identity.model = "DISK 9";
    p.identity.serial = "Z1";
    p.identity.stable = true;
    p.identity.stableName = "/dev/disk/by-id/wwn-0x5000";
    DeviceOptions d;
    d.device = "/dev/sdc";
    d.yes = c.yes;
    d.takeOver = c.takeOver;
    std::string why;
    EXPECT_EQ(ConfirmConsent(p, d, c.terminal, &why), c.consent);
    // The reason is filled in exactly when consent is refused; neither a grant nor a question
    // leaves text in it.
    EXPECT_EQ(why.empty(), c.consent != Consent::kRefused) << why;
    const std::string text = c.consent == Consent::kRefused ? why : ConfirmQuestion(p, d);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    // The full identity has to be in the refusal and in the question alike, since a name such as
    // /dev/sdc can belong to another disk after a reboot.
    EXPECT_NE(text.find("/dev/sdc (32.0 MiB, ACME DISK 9, serial Z1, stable name "
                        "/dev/disk/by-id/wwn-0x5000)"),
              std::string::npos)
        << text;
    if (c.consent == Consent::kRefused) {
      EXPECT_NE(why.find(c.flag), std::string::npos) << why;
    }
  }
  // A hostile label is shown, not sent to the terminal, in the question.
  Plan p;
  p.format = true;
  p.fileSystem = "ext4";
  p.content.readable = true;
  p.content.type = "xfs";
  // The sequence asks a terminal to conceal the text that follows, so a label printed raw could
  // hide the rest of the question from the person answering it.
  p.content.label = "x\x1b[8m";
  DeviceOptions d;
  d.device = "/dev/sdc";
  EXPECT_EQ(ConfirmQuestion(p, d).find('\x1b'), std::string::npos);
  // The match is on the whole answer: a trailing space, one letter too many or the mixed case
  // "Yes" counts as no, and so does an empty line, so pressing Enter by mistake formats nothing.
  const struct {
    const char* answer;
    bool yes;
  } answers[] = {{"yes", true}, {"y", true},     {"YES", true},  {"", false},
                 {"no", false}, {"yes ", false}, {"Yes", false}, {"yess", false}};
  for (const auto& a : answers) EXPECT_EQ(IsYes(a.answer), a.yes) << "'" << a.answer << "'";
}

// --yes formats only a blank device; whatever else a probe finds on it is
// someone's data and needs --wipe, on a terminal too, and the refusal names
// --wipe and what the device holds.
TEST(CliConfirm, AnythingButABlankDeviceNeedsWipe) {
  // The partition table type may be empty but not null, as its first character is read to set
  // hasPartitionTable.
  auto content = [](const char* type, const char* usage, const char* pt) {
    BlockDevContent c;
    c.readable = true;
    c.type = type;
    c.usage = usage;
    c.partitionTableType = pt;
    c.hasPartitionTable = *pt != '\0';
    return c;
  };
  // Every text field is empty, as on a blank disk; only the ambivalent flag tells them apart. A
  // check that looked at type and partition table alone would let --yes format it.
  BlockDevContent conflicting = content("", "", "");
  conflicting.ambivalent = true;
  const struct {
    const char* name;
    BlockDevContent content;
    bool needsWipe;
  } devices[] = {
      {"blank", content("", "", ""), false},
      {"ext2", content("ext2", "filesystem", ""), true},
      {"xfs", content("xfs", "filesystem", ""), true},
      {"gpt", content("", "", "gpt"), true},
      {"ext4 over a dos table", content("ext4", "filesystem", "dos"), true},
      {"lvm", content("LVM2_member", "raid", ""), true},
      {"md", content("linux_raid_member", "raid", ""), true},
      {"swap", content("swap", "other", ""), true},
      {"conflicting", conflicting, true},
  };
  const struct {
    bool yes, wipe, terminal;
    // The answers expected from the same flags for a blank device and for one that holds
    // something.
    Consent blank, foreign;
  } flags[] = {
      {true, false, false, Consent::kGranted, Consent::kRefused},
      {true, false, true, Consent::kGranted, Consent::kRefused},
      {false, false, true, Consent::kAsk, Consent::kRefused},
      {false, false, false, Consent::kRefused, Consent::kRefused},
      {false, true, false, Consent::kGranted, Consent::kGranted},
      {true, true, true, Consent::kGranted, Consent::kGranted},
  };
  for (const auto& dev : devices) {
    pbba::ProvisioningPlan plan;
    plan.device = "/dev/sdc";
    plan.fileSystem = "ext4";
    plan.format = true;
    plan.probed = true;
    plan.content = dev.content;
    // The need for --wipe is worked out by ViewOf from the contents, and ConfirmConsent then
    // relies on the view.
    const Plan p = ViewOf(plan, "ddb", dev.content, false);
    EXPECT_EQ(p.needsWipe, dev.needsWipe) << dev.name;
    EXPECT_EQ(p.ToJson()["needs_wipe"], dev.needsWipe) << dev.name;
    for (const auto& f : flags) {
      SCOPED_TRACE(::testing::Message() << dev.name << ": yes " << f.yes << " wipe " << f.wipe
                                        << " terminal " << f.terminal);
      DeviceOptions d;
      d.device = "/dev/sdc";
      d.yes = f.yes;
      d.wipe = f.wipe;
      std::string why;
      EXPECT_EQ(ConfirmConsent(p, d, f.terminal, &why), dev.needsWipe ? f.foreign : f.blank);
      if (dev.needsWipe && !f.wipe) {
        EXPECT_NE(why.find("pass --wipe"), std::string::npos) << why;
        // For the ext4 disk with a dos table the refusal has to contain "ext4 file system; a dos
        // partition table", so the user sees what would be lost.
        EXPECT_NE(why.find(Describe(dev.content)), std::string::npos) << why;
      }
    }
  }
  // A plan the library refuses, or one that formats nothing, never asks for
  // --wipe.
  pbba::ProvisioningPlan refused;
  refused.device = "/dev/sdc";
  refused.fileSystem = "ext4";
  refused.format = true;
  // The refusal outranks the data found: suggesting --wipe for a device that the library will not
  // format would send the user to a flag that changes nothing.
  refused.refusal = "holds an ext4 file system that did not mount";
  EXPECT_FALSE(ViewOf(refused, "ddb", content("ext4", "filesystem", ""), false).needsWipe);
  pbba::ProvisioningPlan kept;
  // The format flag is left unset, so an ext4 file system that is kept needs no consent to wipe
  // it.
  kept.fileSystem = "ext4";
  kept.staged = true;
  EXPECT_FALSE(ViewOf(kept, "ddb", content("ext4", "filesystem", ""), false).needsWipe);
}

// Outside text (labels, stamp values, reasons built from device names) is
// printed with control characters and escape sequences made visible.
TEST(CliVisible, HostileTextIsShownNotInterpreted) {
  // Well-formed UTF-8 passes through, as the accented letters and the euro sign show, while
  // malformed bytes are written out one by one. That covers the two-byte form of "/", an encoded
  // surrogate and a euro sign cut after two of its three bytes. The C1 control is valid UTF-8 but
  // can still start a terminal sequence, so it is escaped as well.
  const struct {
    const char* name;
    // A std::string and not a char pointer, so that the last case can carry a NUL with an explicit
    // length of 3; a plain literal would end at "a".
    std::string in;
    // Escape, newline, return and tab have short forms and other bytes become \x with two hex
    // digits. A backslash in the input is doubled, so that a literal "\e" in a name cannot be
    // mistaken for an escape character that was made visible.
    std::string out;
  } cases[] = {
      {"plain", "/dev/sdc", "/dev/sdc"},
      {"UTF-8 kept", "d\xc3\xa9j\xc3\xa0 \xe2\x82\xac", "d\xc3\xa9j\xc3\xa0 \xe2\x82\xac"},
      {"colour escape", "\x1b[31mred\x1b[0m", "\\e[31mred\\e[0m"},
      {"title escape", "\x1b]0;owned\x07", "\\e]0;owned\\x07"},
      {"line breaks", "a\nb\r\tc", "a\\nb\\r\\tc"},
      {"fake line in output", "x\nerror 0 (0): FORGED ENTRY", "x\\nerror 0 (0): FORGED ENTRY"},
      {"delete", "a\x7f", "a\\x7f"},
      {"C1 control (CSI)",
       "a\xc2\x9b"
       "31m",
       "a\\xc2\\x9b31m"},
      {"stray byte", "a\xff", "a\\xff"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"cut sequence", "\xe2\x82", "\\xe2\\x82"},
      {"backslash doubled", "a\\e", "a\\\\e"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Visible(c.in), c.out) << c.name;

  // Stamp values go through a table.
  Table t({"FIELD", "VALUE"});
  t.AddRow({"Name", "/dev/sdc\x1b[2J"});
  std::ostringstream out;
  t.Print(out);
  // Table makes its cells visible itself, so code that fills one passes raw values.
  EXPECT_EQ(out.str(), "FIELD  VALUE\nName   /dev/sdc\\e[2J\n");
}

// A device name holding the record's markup is one reason of one entry; it
// adds no entry to what pbba prints, and its escapes are shown.
TEST(CliErrorReport, MarkupInANameForgesNoEntry) {
  pbba::test::TempDir dir("pbba-cli-errors");
  // The first two names close the record's own tags and open new ones, against the parser. The
  // third has no tags but imitates the printed layout with a line break and an "error" line,
  // against the printer.
  const std::string names[] = {
      "/dev/sdx</m_sReason><m_iError>0</m_iError><m_sDesc>FORGED ENTRY</m_sDesc><m_sReason>",
      "/dev/sdx</m_sReason></ErrorDesc><ErrorDesc> <m_iError>0x1</m_iError>",
      "/dev/sdx\n  error 0 (0): FORGED ENTRY\x1b[8m",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    PBBAError record(dir.Join("errors"), 0755);
    // The name is pushed into both entries, here behind a prefix and below by itself, so markup
    // has to be contained in the first entry as well as the last.
    record.PushError(PBBA_MOUNT_BLKDEV_FAILED, "mount " + name);
    try {
      record.PushError(PBBA_FORMAT_BLKDEV_FAILED, name);
      throw pbba::ErrorRecordException("StorageManager::Op", record, "", "f.cc", 1);
    } catch (const ZnException& e) {
      const ErrorReport report = ErrorReportOf(e);
      // These two checks end the test on failure, because the entry at index 1 is read right after
      // them.
      ASSERT_TRUE(report.parsed);
      ASSERT_EQ(report.entries.size(), 2u);
      // The report holds the name unchanged, markup and control bytes included; it is made visible
      // only when printed, so JSON output can carry the true value.
      EXPECT_EQ(report.entries[1].reason, name);
      std::ostringstream out;
      PrintErrorReport(out, e.getFunction(), report, e.getMessage());
      const std::string text = out.str();
      EXPECT_NE(text.find("error record (2 entries"), std::string::npos) << text;
      size_t lines = 0;
      // Counts the lines that begin as an entry does. A name whose line break reached the output
      // raw would add a third; shown as "\n" it stays within its entry's line.
      for (size_t at = text.find("\n  error "); at != std::string::npos;
           at = text.find("\n  error ", at + 1)) {
        ++lines;
      }
      EXPECT_EQ(lines, 2u) << text;
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
      const nlohmann::json j = ErrorReportJson(e.getFunction(), report, e.getMessage());
      ASSERT_EQ(j["errors"].size(), 2u);
      // JSON gets the raw name and not the visible form, because JSON strings have their own
      // escaping for control characters.
      EXPECT_EQ(j["errors"][1]["reason"], name);
    }
  }
  // An exception without a record is shown as its message.
  const ErrorReport plain = ErrorReportOf(ZnException("f", "bad\x1b[1m", "s", 1, -1));
  EXPECT_FALSE(plain.parsed);
  std::ostringstream out;
  PrintErrorReport(out, "f", plain, "bad\x1b[1m");
  EXPECT_EQ(out.str(), "pbba: f failed: bad\\e[1m\n");
}

}  // namespace
}  // namespace pbba::cli

namespace pbba::cli {
namespace {

// Pins only the lower bound, so the test holds on any host whatever number is chosen.
TEST(CliProvisionMany, DefaultJobsIsAtLeastOne) { EXPECT_GE(DefaultJobs(), 1); }

}  // namespace
}  // namespace pbba::cli
