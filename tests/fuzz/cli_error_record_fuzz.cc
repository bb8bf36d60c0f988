// Fuzzes the command's own parsers: the terminal-safe rendering of outside
// text, the command-word matcher and the --json finder, and the error
// report built from an exception's record. The first input byte picks what
// the rest is:
//   even: outside text (a reason, a device name, a command's output) and
//         command-line words;
//   odd:  entries for a record, "code\treason" per line, pushed into a
//         PBBAError and thrown, whose report must carry the same entries.
// Every report is also rendered as text and as JSON, as the command does.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <pbba/foundation/PBBAError.h>
#include <pbba/platform/EvDebug.h>

#include "FuzzSupport.h"
#include "cli/Output.h"
#include "cli/Usage.h"

namespace {

using pbba::fuzz::Check;

std::string g_dir;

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

// Undoes Visible: false when out holds something Visible never writes.
bool Unescape(const std::string& shown, std::string* out) {
  out->clear();
  for (size_t i = 0; i < shown.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(shown[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c != '\\') {
      *out += static_cast<char>(c);
      continue;
    }
    if (++i >= shown.size()) return false;
    switch (shown[i]) {
      case '\\':
        *out += '\\';
        break;
      case 'n':
        *out += '\n';
        break;
      case 't':
        *out += '\t';
        break;
      case 'r':
        *out += '\r';
        break;
      case 'e':
        *out += '\x1b';
        break;
      case 'x': {
        if (i + 2 >= shown.size()) return false;
        const std::string hex = shown.substr(i + 1, 2);
        if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
          return false;
        }
        *out += static_cast<char>(std::strtoul(hex.c_str(), nullptr, 16));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pbba::fuzz::SilenceLog();
  g_dir = pbba::fuzz::ScratchDir("pbba-clifuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool build = (data[0] & 1) != 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (!build) {
    // Nothing that reaches a terminal controls it, and what is shown says
    // exactly what the text held.
    const std::string shown = pbba::cli::Visible(rest);
    std::string back;
    Check(Unescape(shown, &back));
    Check(back == rest);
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
    if (pbba::cli::WantsJson(words)) {
      Check(std::find(words.begin(), words.end(), "--json") != words.end());
    }
    return 0;
  }

  // Whatever the reasons hold, the report carries them exactly.
  PBBAError record(g_dir, 0700);
  std::vector<std::pair<int, std::string>> pushed;
  std::string trailer;
  for (const std::string& line : Lines(rest)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      trailer += line;
      continue;
    }
    const int code = std::abs(std::atoi(line.substr(0, tab).c_str()) % 42);
    const std::string reason = line.substr(tab + 1, 5000);
    record.PushError(static_cast<PBBAErrorCodes>(code), reason);
    pushed.emplace_back(code, reason);
    if (pushed.size() == 16) break;
  }
  const pbba::ErrorRecordException thrown("StorageManager::ProcessDDBBlkDev", record, trailer,
                                          __FILE__, __LINE__);
  const pbba::cli::ErrorReport report = pbba::cli::ErrorReportOf(thrown);
  Check(report.parsed);
  Check(report.entries.size() == pushed.size());
  for (size_t i = 0; i < pushed.size(); ++i) {
    Check(report.entries[i].code == pushed[i].first);
    Check(report.entries[i].reason == pushed[i].second);
  }
  Check(report.trailer == trailer);
  Render(report, thrown.getMessage());
  return 0;
}
