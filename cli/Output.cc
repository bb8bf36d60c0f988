#include "cli/Output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <utility>

namespace pbba::cli {

void Table::Print(std::ostream& out) const {
  // Escaping comes before measuring because it can lengthen a cell: a newline is one byte but
  // prints as two characters.
  std::vector<std::vector<std::string>> rows;
  rows.reserve(rows_.size());
  for (const auto& row : rows_) {
    std::vector<std::string> shown;
    shown.reserve(row.size());
    for (const auto& cell : row) shown.push_back(Visible(cell));
    rows.push_back(std::move(shown));
  }
  std::vector<size_t> width(header_.size(), 0);
  auto measure = [&width](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i >= width.size()) width.resize(i + 1, 0);
      width[i] = std::max(width[i], row[i].size());
    }
  };
  measure(header_);
  for (const auto& row : rows) measure(row);
  auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < width.size(); ++i) {
      const std::string cell = i < row.size() ? row[i] : std::string();
      line += cell;
      // Two spaces part the columns. With a width of 6, the cell "sdb" gets 6 - 3 + 2 = 5 spaces,
      // so the next column starts at offset 8. The last column gets no padding.
      if (i + 1 < width.size()) line += std::string(width[i] - cell.size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
  };
  print(header_);
  for (const auto& row : rows) print(row);
}

std::vector<ErrorEntry> EntriesOf(const std::list<ErrorDesc>& entries) {
  std::vector<ErrorEntry> out;
  out.reserve(entries.size());
  for (const ErrorDesc& e : entries) {
    out.push_back({static_cast<int>(e.m_iError), e.m_sDesc, e.m_sReason});
  }
  return out;
}

ErrorReport ErrorReportOf(const ZnException& e) {
  ErrorReport report;
  // The pointer form of the cast gives nullptr for other exceptions instead of throwing. The
  // report then keeps parsed false, which sends the printing functions to the raw message.
  const auto* recorded = dynamic_cast<const pbba::ErrorRecordException*>(&e);
  if (recorded == nullptr) return report;
  report.parsed = true;
  report.entries = EntriesOf(recorded->GetEntries());
  report.trailer = recorded->GetTrailer();
  return report;
}

namespace {

// Length of the UTF-8 sequence starting at text[i] that encodes a printable
// character, or 0 when the bytes there are not one (a stray byte, an
// overlong form, a C1 control encoded as U+0080..U+009F).
size_t PrintableUtf8Length(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  size_t n = 0;
  uint32_t cp = 0;
  // C0 and C1 could only begin overlong forms, and bytes from F5 up would encode values beyond
  // U+10FFFF, so neither is accepted as a first byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The first byte does not rule out every overlong form: E0 80 80 has a valid shape but decodes
  // to 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp >= 0x80 && cp <= 0x9F) return 0;
  return n;
}

}  // namespace

std::string Visible(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // When the sequence is rejected, only this one byte is escaped and the scan resumes at the
      // next: E2 41 becomes \xe2A.
      const size_t n = PrintableUtf8Length(text, i);
      if (n > 0) {
        out.append(text, i, n);
        i += n;
        continue;
      }
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      }
    }
    ++i;
  }
  return out;
}

std::string Hex(uint64_t value) {
  char buf[32];
  // The # flag adds the 0x prefix except for zero: 14 gives 0xe, 0 gives plain 0.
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
    out << "pbba: " << where << " failed: " << Visible(rawMessage) << '\n';
    return;
  }
  // The cause first: the last entry is what failed, the ones before it how
  // the call got there.
  if (!report.entries.empty()) {
    const auto& last = report.entries.back();
    out << "pbba: " << Visible(last.description)
        << (last.reason.empty() ? "" : ": " + Visible(last.reason)) << '\n'
        << "  " << where << " failed";
  } else {
    out << "pbba: " << where << " failed";
  }
  out << "; error record (" << report.entries.size()
      << (report.entries.size() == 1 ? " entry" : " entries") << ", oldest first):\n";
  for (const auto& e : report.entries) {
    out << "  error " << Hex(static_cast<uint64_t>(e.code)) << " (" << e.code
        << "): " << Visible(e.description) << '\n';
    out << "    reason: " << (e.reason.empty() ? "(none)" : Visible(e.reason)) << '\n';
  }
  std::string extra = Trim(report.trailer);
  if (!extra.empty()) out << "  command output: " << Visible(extra) << '\n';
}

nlohmann::json ErrorReportJson(const std::string& function, const ErrorReport& report,
                               const std::string& rawMessage) {
  // The same fields whatever failed: the message is the cause (the record's
  // last entry), the entries say how the call got there.
  nlohmann::json errors = nlohmann::json::array();
  std::string message = rawMessage;
  if (report.parsed) {
    for (const auto& e : report.entries) {
      errors.push_back({{"code", e.code}, {"description", e.description}, {"reason", e.reason}});
    }
    if (!report.entries.empty()) {
      const auto& last = report.entries.back();
      message = last.description + (last.reason.empty() ? "" : ": " + last.reason);
    }
  }
  return ErrorJson(message, function, errors, report.parsed ? Trim(report.trailer) : "");
}

nlohmann::json ErrorJson(const std::string& message, const std::string& function,
                         nlohmann::json errors, const std::string& commandOutput, bool usageError) {
  return {{"ok", false},          {"usage_error", usageError},   {"message", message},
          {"function", function}, {"errors", std::move(errors)}, {"command_output", commandOutput}};
}

}  // namespace pbba::cli
