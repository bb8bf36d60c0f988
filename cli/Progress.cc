#include "cli/Progress.h"

#include <ostream>

namespace pbba::cli {

namespace {

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The value between the first "[" and the last "]": a command line may hold
// brackets of its own.
std::string Bracketed(const std::string& text) {
  size_t open = text.find('[');
  size_t close = text.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close <= open) return text;
  return text.substr(open + 1, close - open - 1);
}

}  // namespace

ProgressSink::ProgressSink(std::ostream* out, bool verbose, std::ostream* verboseOut)
    : next_(pbba::GetLogSink()), out_(out), verbose_(verbose), verboseOut_(verboseOut) {
  pbba::SetLogSink(this);
}

ProgressSink::~ProgressSink() { pbba::SetLogSink(next_ == this ? nullptr : next_); }

bool ProgressSink::Classify(const std::string& function, const std::string& message,
                            ProgressStep* step) {
  const std::string& m = message;
  if (StartsWith(m, "Mounted BlkDev [")) {
    *step = {"staging", m};
  } else if (StartsWith(m, "Failed to mount BlkDev [")) {
    *step = {"staging", m + " (not staged)"};
  } else if (StartsWith(m, "BlkDev [") && Has(m, "currently mounted @")) {
    *step = {"staging", m};
  } else if (StartsWith(m, "UnMount command [")) {
    *step = {"unmount", Bracketed(m)};
  } else if (StartsWith(m, "Format command [") && !Has(m, "] failed")) {
    *step = {"format", Bracketed(m)};
  } else if (StartsWith(m, "Mount command [") && !Has(m, "] failed")) {
    // The staging mount is the one at the "_Staging" path.
    *step = {Has(m, "_Staging]") ? "staging" : "mount", Bracketed(m)};
  } else if (Has(m, "already exists in /etc/fstab file")) {
    *step = {"fstab", "entry already in /etc/fstab, file left as it is"};
  } else if (Has(m, "System Config files updation successful")) {
    *step = {"fstab", "/etc/fstab updated"};
  } else if (StartsWith(m, "Disk Library [") && Has(m, "created succesfully")) {
    *step = {"register", m};
  } else if (StartsWith(m, "Succesfully added Mountpath [")) {
    *step = {"register", "mount path " + Bracketed(m) + " added to the disk library"};
  } else if (StartsWith(m, "Succesfully dumped information about block device [")) {
    *step = {"stamp", m};
  } else {
    return false;
  }
  (void)function;
  return true;
}

void ProgressSink::Write(const pbba::LogLine& line) {
  if (next_ != nullptr && next_ != this) next_->Write(line);
  if (verbose_ && verboseOut_ != nullptr) {
    *verboseOut_ << "log: " << line.function << ": " << line.message << '\n';
  }
  const std::string& f = line.function;
  if (f == "StorageManager::StageBlkDev" || f == "StorageManager::IsValidPBBABlkDev" ||
      f == "StorageManager::CalculateBlkDevConfigParams" ||
      (f == "LumoraLinuxStorageManager::MountBlkDev" && Has(line.message, "] failed"))) {
    reasons_.push_back(line.message);
  }
  ProgressStep step;
  if (!Classify(line.function, line.message, &step)) return;
  // The provisioning reports success after the fstab step also when the
  // entry was found in place and the file left alone.
  if (step.step == "fstab" && !steps_.empty() && steps_.back().step == "fstab") return;
  steps_.push_back(step);
  if (printing_ && out_ != nullptr) {
    std::string label = "[" + step.step + "]";
    label.resize(12, ' ');
    *out_ << "  " << label << step.detail << std::endl;
  }
}

}  // namespace pbba::cli
