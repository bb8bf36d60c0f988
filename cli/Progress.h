// Progress of a provisioning as it happens, read off the library's own log.
//
// The library reports every step it takes through its debug log with fixed
// texts (the staging mount, the format and mount commands, the fstab update,
// the registration, the stamp). ProgressSink sits in front of the log sink
// that was current, passes every line on unchanged, and turns the lines
// that mark a step into one short progress line each, printed at once.
// It also keeps the lines that explain a decision (why a device was not
// staged, which stamp check failed) for the plan to show.
#ifndef PBBA_CLI_PROGRESS_H_
#define PBBA_CLI_PROGRESS_H_

#include <pbba/platform/EvDebug.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace pbba::cli {

struct ProgressStep {
  std::string step;    // "staging", "unmount", "format", "mount", "fstab", "register", "stamp"
  std::string detail;  // what was done, in the library's words
};

class ProgressSink : public pbba::LogSink {
 public:
  // out receives progress lines (nullptr: keep them only); verbose echoes
  // every log line to verboseOut as well.
  ProgressSink(std::ostream* out, bool verbose, std::ostream* verboseOut);
  ~ProgressSink() override;
  ProgressSink(const ProgressSink&) = delete;
  ProgressSink& operator=(const ProgressSink&) = delete;

  void Write(const pbba::LogLine& line) override;

  // Turns one log line into a progress step; false when it marks none.
  static bool Classify(const std::string& function, const std::string& message, ProgressStep* step);

  const std::vector<ProgressStep>& steps() const { return steps_; }
  // Lines logged by the staging and the stamp validation since the last
  // ClearReasons(): the stamp check that failed, the failed staging mount.
  const std::vector<std::string>& reasons() const { return reasons_; }
  void ClearReasons() { reasons_.clear(); }
  void set_printing(bool printing) { printing_ = printing; }

 private:
  pbba::LogSink* next_;
  std::ostream* out_;
  bool verbose_;
  std::ostream* verboseOut_;
  bool printing_ = true;
  std::vector<ProgressStep> steps_;
  std::vector<std::string> reasons_;
};

}  // namespace pbba::cli

#endif  // PBBA_CLI_PROGRESS_H_
