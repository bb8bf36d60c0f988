#include "cli/Progress.h"

#include <ostream>

#include "cli/Output.h"

namespace pbba::cli {

namespace {

using Kind = pbba::ProvisioningEvent::Kind;
using Step = pbba::ProvisioningStep;

// The name a step is shown with; nullptr for the steps not shown.
const char* Label(Step step) {
  switch (step) {
    case Step::kStage:
      return "staging";
    case Step::kUnmount:
      return "unmount";
    case Step::kFormat:
      return "format";
    case Step::kMount:
      return "mount";
    case Step::kUpdateSystemConfig:
      return "fstab";
    case Step::kCreateDiskLibrary:
    case Step::kAddMountPath:
      return "register";
    case Step::kWriteStamp:
      return "stamp";
    case Step::kReadStamp:
    case Step::kValidateStamp:
    case Step::kProbe:
    case Step::kCreateMountPath:
      break;
  }
  return nullptr;
}

}  // namespace

bool ProgressPrinter::Render(const pbba::ProvisioningEvent& e, ProgressStep* step) {
  const char* label = Label(e.step);
  if (label == nullptr) return false;
  switch (e.kind) {
    case Kind::kStarted:
      if (e.step != Step::kStage) return false;
      *step = {label, "staging " + e.device + " at " + e.detail};
      return true;
    case Kind::kFinished:
      *step = {label, e.detail};
      return true;
    case Kind::kFailed:
      *step = {label, e.step == Step::kStage ? e.detail + " (not staged)" : "failed: " + e.detail};
      return true;
  }
  return false;
}

std::string ProgressPrinter::Line(const ProgressStep& step) {
  std::string label = "[" + step.step + "]";
  label.resize(12, ' ');
  return "  " + label + Visible(step.detail);
}

void ProgressPrinter::OnEvent(const pbba::ProvisioningEvent& event) {
  ProgressStep step;
  if (!Render(event, &step)) return;
  steps_.push_back(step);
  if (out_ != nullptr) *out_ << Line(step) << std::endl;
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
