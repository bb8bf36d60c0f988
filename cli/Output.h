// Output of the pbba command: aligned text tables for people, JSON for
// scripts, the error record of a failed library call as a list of entries,
// and outside text made safe for a terminal.
//
// Everything here is pure formatting; nothing touches the machine.
#ifndef PBBA_CLI_OUTPUT_H_
#define PBBA_CLI_OUTPUT_H_

#include <cstdint>
#include <iosfwd>
#include <list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <pbba/foundation/PBBAError.h>
#include <pbba/platform/ZnException.h>

namespace pbba::cli {

// A table of text cells printed with every column padded to its widest
// cell. Rows shorter than the header are padded with empty cells. Cells are
// printed Visible().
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

// One entry of an error record.
struct ErrorEntry {
  int code = 0;
  std::string description;
  std::string reason;
};

// What a failed library call reported: the entries of its error record,
// read through the record (never from its XML text, whose reasons may hold
// anything a device name or a command's output holds), and the output of a
// failed command that followed the record in the message.
struct ErrorReport {
  std::vector<ErrorEntry> entries;
  std::string trailer;
  bool parsed = false;  // false: the exception carried no error record
};

ErrorReport ErrorReportOf(const ZnException& e);
std::vector<ErrorEntry> EntriesOf(const std::list<ErrorDesc>& entries);

// text as it is safe to print on a terminal: control characters (C0, DEL,
// C1), terminal escape sequences and bytes that are not UTF-8 become
// visible escapes (\n, \t, \e, \xNN), and a backslash is doubled so an
// escape cannot be faked. Printable text, UTF-8 included, is unchanged.
std::string Visible(const std::string& text);

// Prints the report as a readable list, one entry per block:
//   error 0xe (14): Failed to mount block device
//     reason: mount -t ext4 ...
void PrintErrorReport(std::ostream& out, const std::string& function, const ErrorReport& report,
                      const std::string& rawMessage);
nlohmann::json ErrorReportJson(const std::string& function, const ErrorReport& report,
                               const std::string& rawMessage);
// The failure document every command prints with --json: "ok" false,
// "usage_error" (exit status 2), "message" (the cause), "function" (the
// library call that failed, or ""), "errors" (the error record's entries,
// oldest first) and "command_output" (of a failed command, or "").
nlohmann::json ErrorJson(const std::string& message, const std::string& function = "",
                         nlohmann::json errors = nlohmann::json::array(),
                         const std::string& commandOutput = "", bool usageError = false);

std::string YesNo(bool flag);
std::string Hex(uint64_t value);

}  // namespace pbba::cli

#endif  // PBBA_CLI_OUTPUT_H_
