// An fstab file's text split into the lines a rewrite must keep: the entries
// libmount reads, and the lines it cannot read, each in its place.
#ifndef PBBA_PLATFORM_FSTABTEXT_H_
#define PBBA_PLATFORM_FSTABTEXT_H_

#include <list>
#include <memory>
#include <string>
#include <vector>

#include <pbba/platform/ZnMntParser.h>

namespace pbba::detail {

struct FstabTextLine {
  bool isEntry = false;  // false: a line libmount skips as unreadable
  ZnMntInfo entry;       // the entry, when isEntry
  std::string text;      // the line as written, without its newline
};

// Fills *lines with every line of text that is neither blank nor a comment,
// in file order: the entries as libmount reads them (octal escapes decoded,
// options as written) and the lines it rejects, verbatim. Returns 0, or -1
// when libmount fails or its entries cannot be matched to the text's lines
// one for one (*lines is then unspecified). Reads no file.
int ParseFstabText(const std::string& text, std::vector<FstabTextLine>* lines);

// Appends the entries of the kernel's list of mounts (the text of
// /proc/self/mounts) to *entries, each as libmount reads that line in the
// fstab layout: fields decoded, the option text as written, the type
// classified by libmount. Reads no file.
void ParseKernelMountList(const std::string& text, std::list<ZnMntInfo>* entries);

// The lines of ParseFstabText, shared and never changed.
using SharedFstabLines = std::vector<std::shared_ptr<const FstabTextLine>>;

// What ParseFstabText gives for text, with each distinct line read through
// libmount once per process: a table that is rewritten one entry at a time
// is mostly the lines of its previous version. Lines met before, by any
// thread, come from a memo; the others are parsed together and remembered
// (lines of more than 4 KiB are not). Where they cannot be parsed apart, the
// whole text is parsed as ParseFstabText parses it. Returns what
// ParseFstabText returns. Safe to call from several threads at once.
int ParseFstabTextShared(const std::string& text, SharedFstabLines* lines);

// Parses line (one line of an fstab, without its newline) into the memo of
// ParseFstabTextShared, ahead of a call that is to find it there.
void LearnFstabLine(const std::string& line);

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_FSTABTEXT_H_
