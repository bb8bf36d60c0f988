// An fstab file's text split into the lines a rewrite must keep: the entries
// libmount reads, and the lines it cannot read, each in its place.
#ifndef PBBA_PLATFORM_FSTABTEXT_H_
#define PBBA_PLATFORM_FSTABTEXT_H_

#include <list>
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

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_FSTABTEXT_H_
