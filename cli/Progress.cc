#include "cli/Progress.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <ostream>

#include "cli/Output.h"

namespace pbba::cli {

namespace {

using Kind = pbba::ProvisioningEvent::Kind;
using Step = pbba::ProvisioningStep;
using Outcome = pbba::StepOutcome;

// What a step works on, as its start line says it.
std::string StartWords(const pbba::ProvisioningEvent& e) {
  switch (e.step) {
    case Step::kStage:
      return "staging " + e.device + " at " + e.path;
    case Step::kUnmount:
      return "unmounting from " + e.path + " ...";
    case Step::kFormat:
      return "formatting with " + e.fileSystem + " ...";
    case Step::kMount:
      return "mounting at " + e.path + " with " + e.fileSystem + " ...";
    case Step::kUpdateSystemConfig:
      return "entering " + e.path + " in /etc/fstab ...";
    case Step::kCreateDiskLibrary:
      return "creating the disk library with the DDB at " + e.path + " ...";
    case Step::kAddMountPath:
      return "adding mount path " + e.path + " to the disk library ...";
    case Step::kWriteStamp:
      return "writing the stamp ...";
    case Step::kReadStamp:
      return "reading the stamp under " + e.path + " ...";
    case Step::kValidateStamp:
      return "checking the stamp against this appliance ...";
    case Step::kProbe:
      return "looking at what it holds ...";
    case Step::kCreateMountPath:
      return "making " + e.path + " ...";
  }
  return "";
}

// What a step did.
std::string FinishedWords(const pbba::ProvisioningEvent& e) {
  switch (e.step) {
    case Step::kStage:
      return (e.outcome == Outcome::kAlreadyMounted ? "already mounted at " : "mounted at ") +
             e.path + " with " + e.fileSystem;
    case Step::kUnmount:
      return "unmounted " + e.path;
    case Step::kFormat:
      return "new " + e.fileSystem + " file system";
    case Step::kMount:
      return "mounted at " + e.path + " with " + e.fileSystem;
    case Step::kUpdateSystemConfig:
      return "/etc/fstab mounts it at " + e.path;
    case Step::kCreateDiskLibrary:
      return "disk library created with the DDB at " + e.path;
    case Step::kAddMountPath:
      return "mount path " + e.path + " added to the disk library";
    case Step::kWriteStamp:
      return "stamp written under " + e.path;
    case Step::kReadStamp:
      return "stamp read";
    case Step::kValidateStamp:
      return e.reason;
    case Step::kProbe:
      return "holds " + pbba::DescribeBlockDevContent(e.content, pbba::ContentWording::kUser);
    case Step::kCreateMountPath:
      return e.path + " is there";
  }
  return "";
}

// Why a step failed.
std::string FailedWords(const pbba::ProvisioningEvent& e) {
  if (e.outcome == Outcome::kRefused) return "refused: it " + e.reason;
  switch (e.step) {
    case Step::kStage:
      if (e.outcome == Outcome::kInvalidRole) return "invalid block device type";
      if (e.outcome == Outcome::kOtherFileSystem) {
        return "mounted at " + e.path + " with " + e.foundFileSystem + ", not " + e.fileSystem;
      }
      return "did not mount at " + e.path + " with " + e.fileSystem;
    case Step::kUnmount:
      return "failed to unmount " + e.path;
    case Step::kFormat:
      if (e.outcome == Outcome::kLocked) return "locked by another program";
      return "format with " + e.fileSystem + " failed";
    case Step::kMount:
      return "did not mount at " + e.path + " with " + e.fileSystem;
    case Step::kUpdateSystemConfig:
      return "the /etc/fstab update failed";
    case Step::kCreateDiskLibrary:
      if (e.outcome == Outcome::kNoDDBMountPath) {
        return "no DDB mount path to create the disk library with";
      }
      return "the disk library could not be created with " + e.path;
    case Step::kAddMountPath:
      return "mount path " + e.path + " not added to the disk library";
    case Step::kWriteStamp:
      if (e.outcome == Outcome::kValuesUnreadable) return "the stamp's values could not be read";
      return "the stamp was not written";
    case Step::kReadStamp:
      return "no stamp could be read";
    case Step::kValidateStamp:
      return e.reason.empty() ? "the stamp could not be checked"
                              : "the stamp does not validate: " + e.reason;
    case Step::kProbe:
      return "what it holds could not be read";
    case Step::kCreateMountPath:
      return "failed to create " + e.path;
  }
  return "";
}

// A failed step whose failure is a decision of the plan, not an error.
bool Decides(Step step) {
  return step == Step::kStage || step == Step::kReadStamp || step == Step::kValidateStamp;
}

}  // namespace

bool ProgressPrinter::Render(const pbba::ProvisioningEvent& e, ProgressStep* step, bool everyStep) {
  const pbba::StepNames names = pbba::NamesOf(e.step);
  const char* label = names.label != nullptr ? names.label : everyStep ? names.name : nullptr;
  if (label == nullptr) return false;
  switch (e.kind) {
    case Kind::kStarted:
      *step = {label, StartWords(e), true, {}};
      return true;
    case Kind::kFinished:
      *step = {label, FinishedWords(e), false, e.elapsed};
      return true;
    case Kind::kFailed:
      if (e.step == Step::kStage) {
        *step = {label, FailedWords(e) + " (not staged)", false, e.elapsed};
      } else {
        *step = {label, (Decides(e.step) ? "" : "failed: ") + FailedWords(e), false, e.elapsed};
      }
      return true;
  }
  return false;
}

std::string ProgressPrinter::Elapsed(std::chrono::steady_clock::duration elapsed) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto ms = duration_cast<milliseconds>(elapsed).count();
  char text[32];
  if (ms < 1000) {
    std::snprintf(text, sizeof text, "%lld ms", static_cast<long long>(ms));
  } else if (ms < 60 * 1000) {
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
  } else {
    const long long s = ms / 1000;
    std::snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
  }
  return text;
}

std::string ProgressPrinter::Line(const ProgressStep& step) {
  std::string label = "[" + step.step + "]";
  // The followed steps' labels line up; a longer step name keeps a space.
  label.resize(std::max<size_t>(12, label.size() + 1), ' ');
  std::string line = "  " + label + Visible(step.detail);
  if (!step.started) line += " (" + Elapsed(step.elapsed) + ")";
  return line;
}

nlohmann::json ProgressPrinter::StepsJson() const {
  nlohmann::json steps = nlohmann::json::array();
  for (const ProgressStep& st : steps_) {
    // "ended" false: the step started and the command ended before it did.
    steps.push_back(
        {{"step", st.step},
         {"detail", st.detail},
         {"ended", !st.started},
         {"seconds", st.started ? 0.0 : std::chrono::duration<double>(st.elapsed).count()}});
  }
  return steps;
}

void ProgressPrinter::Show(const std::string& line) {
  if (out_ != nullptr) *out_ << line << std::endl;
}

void ProgressPrinter::OnEvent(const pbba::ProvisioningEvent& event) {
  done_.Add(event);
  ProgressStep step;
  if (!Render(event, &step, everyStep_)) return;
  const bool followed = pbba::NamesOf(event.step).label != nullptr;
  if (followed && (!step.started || event.step == Step::kStage)) steps_.push_back(step);
  Show(Line(step));
}

std::ostream* ProgressStream(const GlobalOptions& g) {
  if (g.quiet) return nullptr;
  return g.json ? &std::cerr : &std::cout;
}

LogEcho::LogEcho(bool verbose, std::ostream* out)
    : next_(pbba::GetLogSink()), verbose_(verbose), out_(out) {
  pbba::SetLogSink(this);
}

LogEcho::~LogEcho() { pbba::SetLogSink(next_ == this ? nullptr : next_); }

void LogEcho::WriteAll(const std::vector<pbba::LogLine>& lines) {
  if (next_ != nullptr && next_ != this) next_->WriteAll(lines);
  if (verbose_ && out_ != nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const pbba::LogLine& line : lines) {
      *out_ << "log: " << line.function << ": " << Visible(line.message) << '\n';
    }
  }
}

void LogEcho::Write(const pbba::LogLine& line) {
  if (next_ != nullptr && next_ != this) next_->Write(line);
  if (verbose_ && out_ != nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    *out_ << "log: " << line.function << ": " << Visible(line.message) << '\n';
  }
}

}  // namespace pbba::cli
