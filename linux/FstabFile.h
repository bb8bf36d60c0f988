// The /etc/fstab file as the Linux storage manager writes it, and the atomic
// replacement of a system file.
#ifndef PBBA_LINUX_FSTABFILE_H_
#define PBBA_LINUX_FSTABFILE_H_

#include <functional>
#include <string>

namespace pbba::detail {

// The seven comment lines every rewritten fstab starts with.
extern const char kFstabHeader[];

// A field as fstab(5) readers expect it: blanks, control characters and the
// backslash become three-digit octal escapes (a blank is "\040"), and a
// leading "#" becomes "\043" so the line is not read as a comment. Every
// other byte is kept.
std::string EscapeFstabField(const std::string& field);

// One fstab line: the four escaped fields and the dump/pass pair joined by
// six blanks, ending in a newline. An empty option text is written as
// "defaults", the option set of an entry that names none, so the line keeps
// its six columns.
std::string FstabLine(const std::string& device, const std::string& mountPoint,
                      const std::string& type, const std::string& options, bool systemMount);

// Replaces the file at path (a symlink is followed to its final target) with
// content: a temporary file in the target's directory is written, fsynced,
// given the old file's mode and owner (0644 root:root for a new file) and
// renamed over the target; the directory is then fsynced. When the rename is
// refused with EBUSY (the target is itself a mount point) the target is
// rewritten in place from content and fsynced. Returns 0, or the errno of
// the failing step; a failure before the rename leaves the target untouched
// and removes the temporary file.
int ReplaceFileAtomically(const std::string& path, const std::string& content);

// Test hook: called before each step of ReplaceFileAtomically with the step's
// name ("resolve", "create", "write", "fsync", "chmod", "chown", "close",
// "rename", "rewrite"); a non-zero return is taken as that step's errno.
// An empty function removes the hook.
using FileReplaceFaultHook = std::function<int(const std::string& step)>;
void SetFileReplaceFaultHook(FileReplaceFaultHook hook);

}  // namespace pbba::detail

#endif  // PBBA_LINUX_FSTABFILE_H_
