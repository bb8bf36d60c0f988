// Progress of a plan or a provisioning as it happens, from the library's
// step events, and the echo of the library's log for --verbose.
//
// ProgressPrinter receives the manager's ProvisioningEvents and turns those
// of the steps a user follows (the steps NamesOf gives a label: staging,
// unmount, format, mount, fstab, register, stamp) into one short line as
// each starts and one as it ends, with the time it took, printed at once;
// with every step (-v) the checks, the probe and the mount path too, under
// their step names. The endings of the followed steps, and the staging's
// start (it says where the device is staged), are kept for the JSON
// output. LogEcho passes every log line on to the sink that was current
// and, for -vv, copies it to standard error.
#ifndef PBBA_CLI_PROGRESS_H_
#define PBBA_CLI_PROGRESS_H_

#include <chrono>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <pbba/manager/ProvisioningPlan.h>
#include <pbba/platform/EvDebug.h>

#include "cli/Cli.h"

namespace pbba::cli {

// Where a command's progress lines go: nowhere under -q, standard error
// under --json (standard output holds the document), else standard output.
std::ostream* ProgressStream(const GlobalOptions& g);

struct ProgressStep {
  std::string step;      // the step's label: "staging", "format", "register", ...
  std::string detail;    // what it works on, what was done, or why it failed
  bool started = false;  // the start of the step, not its end
  std::chrono::steady_clock::duration elapsed{};  // endings: the time it took
};

class ProgressPrinter : public pbba::ProvisioningObserver {
 public:
  // out receives the progress lines; nullptr keeps them only. everyStep:
  // show the steps a user does not follow as well.
  explicit ProgressPrinter(std::ostream* out, bool everyStep = false)
      : out_(out), everyStep_(everyStep) {}
  // ProgressStream(g), every step under -v.
  explicit ProgressPrinter(const GlobalOptions& g)
      : ProgressPrinter(ProgressStream(g), g.verbosity > 0) {}

  void OnEvent(const pbba::ProvisioningEvent& event) override;

  // The progress line an event makes: the start and the end (finished or
  // failed) of every step a user follows. false for the events of the
  // steps that show none (the stamp checks, the probe, the mount path)
  // unless everyStep.
  static bool Render(const pbba::ProvisioningEvent& event, ProgressStep* step,
                     bool everyStep = false);
  // "  [format]    formatting with ext4 ...", "  [format]    new ext4 file
  // system (2.1 s)"
  static std::string Line(const ProgressStep& step);
  // "850 ms", "2.1 s", "3 min 05 s"
  static std::string Elapsed(std::chrono::steady_clock::duration elapsed);

  // The kept steps: every ending, and the staging's start.
  const std::vector<ProgressStep>& steps() const { return steps_; }
  // steps() as the JSON "steps" array: {"step", "detail"} and, for an
  // ending, "seconds".
  nlohmann::json StepsJson() const;
  // What the run did so far.
  const pbba::ProvisioningDone& done() const { return done_; }

 protected:
  // Prints one progress line.
  virtual void Show(const std::string& line);

 private:
  std::ostream* out_;
  bool everyStep_;
  std::vector<ProgressStep> steps_;
  pbba::ProvisioningDone done_;
};

class LogEcho : public pbba::LogSink {
 public:
  // verbose (-vv): copy each line to out as "log: <function>: <message>".
  LogEcho(bool verbose, std::ostream* out);
  ~LogEcho() override;
  LogEcho(const LogEcho&) = delete;
  LogEcho& operator=(const LogEcho&) = delete;

  void Write(const pbba::LogLine& line) override;
  void WriteAll(const std::vector<pbba::LogLine>& lines) override;

 private:
  pbba::LogSink* next_;
  bool verbose_;
  std::ostream* out_;
  // Managers on several threads log at once: one echoed line at a time.
  std::mutex mutex_;
};

}  // namespace pbba::cli

#endif  // PBBA_CLI_PROGRESS_H_
