// Output of the pbba command: aligned text tables for people, JSON for
// scripts, and the error record of a failed library call turned back from
// its XML text into a list of entries.
//
// Everything here is pure formatting; nothing touches the machine.
#ifndef PBBA_CLI_OUTPUT_H_
#define PBBA_CLI_OUTPUT_H_

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pbba::cli {

// A table of text cells printed with every column padded to its widest
// cell. Rows shorter than the header are padded with empty cells.
class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void AddRow(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  bool empty() const { return rows_.empty(); }
  void Print(std::ostream& out) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// One entry of an error record as the library renders it:
// <m_iError>0x..</m_iError><m_sDesc>..</m_sDesc><m_sReason>..</m_sReason>.
struct ErrorEntry {
  int code = 0;
  std::string description;
  std::string reason;
};

// The message of a ZnException thrown by the storage manager or the media
// interface: the record's entries, plus whatever follows the closing tag (a
// failed command appends its standard output and error output there).
struct ErrorReport {
  std::vector<ErrorEntry> entries;
  std::string trailer;
  bool parsed = false;  // false: the message was not an error record at all
};

// Splits an error record's XML text into its entries. The library does not
// escape descriptions or reasons, so an element's text runs up to the next
// closing tag of that element. An element cut short by the library's
// 4095-character limit ends the list at that entry (its text kept).
ErrorReport ParseErrorRecord(const std::string& message);

// Prints the report as a readable list, one entry per block:
//   error 0xe (14): Failed to mount block device
//     reason: mount -t ext4 ...
void PrintErrorReport(std::ostream& out, const std::string& function, const ErrorReport& report,
                      const std::string& rawMessage);
nlohmann::json ErrorReportJson(const std::string& function, const ErrorReport& report,
                               const std::string& rawMessage);

std::string YesNo(bool flag);
std::string Hex(uint64_t value);

}  // namespace pbba::cli

#endif  // PBBA_CLI_OUTPUT_H_
