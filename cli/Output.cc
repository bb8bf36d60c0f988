#include "cli/Output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace pbba::cli {

void Table::Print(std::ostream& out) const {
  std::vector<size_t> width(header_.size(), 0);
  auto measure = [&width](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i >= width.size()) width.resize(i + 1, 0);
      width[i] = std::max(width[i], row[i].size());
    }
  };
  measure(header_);
  for (const auto& row : rows_) measure(row);
  auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < width.size(); ++i) {
      const std::string cell = i < row.size() ? row[i] : std::string();
      line += cell;
      if (i + 1 < width.size()) line += std::string(width[i] - cell.size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
  };
  print(header_);
  for (const auto& row : rows_) print(row);
}

namespace {

// Takes the text of <tag>...</tag> starting at *pos. Returns false when the
// opening tag is not at *pos. A missing closing tag (the element was cut by
// the library's buffer limit) takes the rest of the message and sets *cut.
bool TakeElement(const std::string& text, size_t* pos, const std::string& tag, std::string* value,
                 bool* cut) {
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  if (text.compare(*pos, open.size(), open) != 0) return false;
  size_t start = *pos + open.size();
  size_t end = text.find(close, start);
  if (end == std::string::npos) {
    *value = text.substr(start);
    *pos = text.size();
    *cut = true;
    return true;
  }
  *value = text.substr(start, end - start);
  *pos = end + close.size();
  return true;
}

}  // namespace

ErrorReport ParseErrorRecord(const std::string& message) {
  ErrorReport report;
  static const std::string kOpen = "<ErrorDesc> ";
  static const std::string kClose = "</ErrorDesc>";
  size_t pos = message.find(kOpen);
  if (pos == std::string::npos) return report;
  pos += kOpen.size();
  report.parsed = true;
  bool cut = false;
  while (!cut && pos < message.size()) {
    if (message.compare(pos, kClose.size(), kClose) == 0) {
      report.trailer = message.substr(pos + kClose.size());
      return report;
    }
    ErrorEntry entry;
    std::string code;
    if (!TakeElement(message, &pos, "m_iError", &code, &cut)) break;
    entry.code = static_cast<int>(std::strtol(code.c_str(), nullptr, 0));
    if (!cut) TakeElement(message, &pos, "m_sDesc", &entry.description, &cut);
    if (!cut) TakeElement(message, &pos, "m_sReason", &entry.reason, &cut);
    report.entries.push_back(std::move(entry));
  }
  if (!cut) report.trailer = message.substr(std::min(pos, message.size()));
  return report;
}

std::string Hex(uint64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string YesNo(bool flag) { return flag ? "yes" : "no"; }

namespace {

// The trailer of a failed command is "  stdout  stderr  "; show it trimmed.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

void PrintErrorReport(std::ostream& out, const std::string& function, const ErrorReport& report,
                      const std::string& rawMessage) {
  const std::string where = function.empty() ? "operation" : function;
  if (!report.parsed) {
    out << "pbba: " << where << " failed: " << rawMessage << '\n';
    return;
  }
  // The cause first: the last entry is what failed, the ones before it how
  // the call got there.
  if (!report.entries.empty()) {
    const auto& last = report.entries.back();
    out << "pbba: " << last.description << (last.reason.empty() ? "" : ": " + last.reason) << '\n'
        << "  " << where << " failed";
  } else {
    out << "pbba: " << where << " failed";
  }
  out << "; error record (" << report.entries.size()
      << (report.entries.size() == 1 ? " entry" : " entries") << ", oldest first):\n";
  for (const auto& e : report.entries) {
    out << "  error " << Hex(static_cast<uint64_t>(e.code)) << " (" << e.code
        << "): " << e.description << '\n';
    out << "    reason: " << (e.reason.empty() ? "(none)" : e.reason) << '\n';
  }
  std::string extra = Trim(report.trailer);
  if (!extra.empty()) out << "  command output: " << extra << '\n';
}

nlohmann::json ErrorReportJson(const std::string& function, const ErrorReport& report,
                               const std::string& rawMessage) {
  nlohmann::json j;
  j["ok"] = false;
  j["function"] = function;
  if (!report.parsed) {
    j["message"] = rawMessage;
    j["errors"] = nlohmann::json::array();
    return j;
  }
  nlohmann::json errors = nlohmann::json::array();
  for (const auto& e : report.entries) {
    errors.push_back({{"code", e.code}, {"description", e.description}, {"reason", e.reason}});
  }
  j["errors"] = errors;
  j["command_output"] = Trim(report.trailer);
  return j;
}

}  // namespace pbba::cli
