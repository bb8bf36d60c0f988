// Fuzzes the command's own parsers: the error-record reader that turns an
// exception's message into entries, the command-word matcher and the --json
// finder. The first input byte picks what the rest is:
//   even: a message as a ZnException carries it (any bytes);
//   odd:  entries for a record, "code\treason" per line, pushed into a
//         PBBAError whose text must read back as the same entries.
// Every report is also rendered as text and as JSON, as the command does.
#include <pbba/foundation/PBBAError.h>
#include <pbba/platform/EvDebug.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Output.h"
#include "cli/Usage.h"

namespace {

class NullSink : public pbba::LogSink {
 public:
  void Write(const pbba::LogLine&) override {}
};

NullSink g_sink;
std::string g_dir;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Render(const pbba::cli::ErrorReport& report, const std::string& raw) {
  std::ostringstream text;
  pbba::cli::PrintErrorReport(text, "StorageManager::ProcessDDBBlkDev", report, raw);
  const nlohmann::json j = pbba::cli::ErrorReportJson("", report, raw);
  const std::string dumped = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  Check(!dumped.empty());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pbba::SetLogSink(&g_sink);
  std::string pattern = std::filesystem::temp_directory_path() / "pbba-clifuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  g_dir = pattern;
  std::atexit(RemoveDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool build = (data[0] & 1) != 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (!build) {
    const pbba::cli::ErrorReport report = pbba::cli::ParseErrorRecord(rest);
    if (!report.parsed) Check(report.entries.empty());
    Check(report.entries.size() <= rest.size() / 20 + 1);
    Render(report, rest);
    // The command line helpers take any words.
    std::vector<std::string> words;
    std::istringstream in(rest);
    for (std::string w; in >> w;) words.push_back(w);
    const std::vector<std::string> names = {"discover", "plan",  "provision", "mount-stamped",
                                            "stamp",    "media", "status",    "activate"};
    for (const std::string& w : words) {
      const std::string nearest = pbba::cli::NearestName(w, names);
      Check(nearest.empty() || std::find(names.begin(), names.end(), nearest) != names.end());
    }
    const bool json = pbba::cli::WantsJson(words);
    if (json) Check(std::find(words.begin(), words.end(), "--json") != words.end());
    return 0;
  }

  // Entries whose reasons hold no markup (and no NUL) come back exactly.
  PBBAError record(g_dir, 0700);
  std::vector<std::pair<int, std::string>> pushed;
  for (const std::string& line : Lines(rest)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const int code = std::atoi(line.substr(0, tab).c_str()) % 42;
    std::string reason = line.substr(tab + 1, 200);
    // The record renders each element as C text: a NUL ends it there.
    if (code < 0 || reason.find_first_of(std::string("<\0", 2)) != std::string::npos) continue;
    record.PushError(static_cast<PBBAErrorCodes>(code), reason);
    pushed.emplace_back(code, reason);
    if (pushed.size() == 16) break;
  }
  const std::string text = record.ToString() + "  out  err  ";
  const pbba::cli::ErrorReport report = pbba::cli::ParseErrorRecord(text);
  Check(report.parsed);
  Check(report.entries.size() == pushed.size());
  for (size_t i = 0; i < pushed.size(); ++i) {
    Check(report.entries[i].code == pushed[i].first);
    Check(report.entries[i].reason == pushed[i].second);
  }
  Check(report.trailer == "  out  err  ");
  Render(report, text);
  return 0;
}
