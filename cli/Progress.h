// Progress of a plan or a provisioning as it happens, from the library's
// step events, and the echo of the library's log for --verbose.
//
// ProgressPrinter receives the manager's ProvisioningEvents and turns those
// of the steps a user follows (staging, unmount, format, mount, fstab,
// register, stamp) into one short line each, printed at once and kept for
// the JSON output. LogEcho passes every log line on to the sink that was
// current and, for --verbose, copies it to standard error.
#ifndef PBBA_CLI_PROGRESS_H_
#define PBBA_CLI_PROGRESS_H_

#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include <pbba/manager/ProvisioningPlan.h>
#include <pbba/platform/EvDebug.h>

namespace pbba::cli {

struct ProgressStep {
  std::string step;    // "staging", "unmount", "format", "mount", "fstab", "register", "stamp"
  std::string detail;  // what was done, or why it failed
};

class ProgressPrinter : public pbba::ProvisioningObserver {
 public:
  // out receives the progress lines; nullptr keeps them only.
  explicit ProgressPrinter(std::ostream* out) : out_(out) {}

  void OnEvent(const pbba::ProvisioningEvent& event) override;

  // The progress line an event makes: the staging's start and end, and the
  // end (finished or failed) of every other step a user follows. false for
  // the events that show none (the stamp checks, the probe, the mount path).
  static bool Render(const pbba::ProvisioningEvent& event, ProgressStep* step);
  // "  [format]    new ext4 file system"
  static std::string Line(const ProgressStep& step);

  const std::vector<ProgressStep>& steps() const { return steps_; }

 private:
  std::ostream* out_;
  std::vector<ProgressStep> steps_;
};

class LogEcho : public pbba::LogSink {
 public:
  // verbose: copy each line to out as "log: <function>: <message>".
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
