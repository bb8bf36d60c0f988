// The /etc/fstab file as the Linux storage manager writes it, and the lock
// every writer of it holds.
#ifndef PBBA_LINUX_FSTABFILE_H_
#define PBBA_LINUX_FSTABFILE_H_

#include <cstddef>
#include <string>
#include <vector>

#include <pbba/platform/ZnMntParser.h>

#include "platform/Posix.h"

namespace pbba::detail {

// The seven comment lines every rewritten fstab starts with.
extern const char kFstabHeader[];

// A field as fstab(5) readers expect it: blanks, control characters and the
// backslash become three-digit octal escapes (a blank is "\040"), and a
// leading "#" becomes "\043" so the line is not read as a comment. Every
// other byte is kept. An empty field is written "\000", which reads back
// empty, so the fields after it keep their columns.
std::string EscapeFstabField(const std::string& field);

// One fstab line: the four escaped fields and the dump/pass pair joined by
// six blanks, ending in a newline. An empty option text is written as
// "defaults", the option set of an entry that names none, so the line keeps
// its six columns.
std::string FstabLine(const std::string& device, const std::string& mountPoint,
                      const std::string& type, const std::string& options, bool systemMount);

// Far beyond any real fstab; a larger file is refused, never cut short.
constexpr size_t kMaxFstabBytes = size_t{4} << 20;

// Reads the lines of the fstab at path (symlinks followed) through the
// mount-table seam, for a rewrite under the caller's SystemFileLock: the
// header an earlier rewrite wrote is left out wherever it stands, so that
// it is written once. A missing
// file has no lines. Returns 0; the errno of the failure when it cannot be
// read whole (EISDIR for a directory, EINVAL for anything else that is not
// a regular file, checked before opening it, EFBIG for a file over
// kMaxFstabBytes); or -1 when it cannot be parsed.
int ReadFstabLines(const std::string& path, std::vector<pbba::MountTableLine>* lines);

// Replaces the fstab at path with content, following symlinks, fsynced, its
// mode and owner kept, rewritten in place where it cannot be renamed over;
// the directory to sync once the lock is released goes to *syncLater.
// Returns 0 or the errno of the failing step.
int ReplaceFstab(const std::string& path, const std::string& content, std::string* syncLater);

// Serialises the read-modify-replace of a system file across processes: an
// exclusive flock(2), held until destruction, on a lock file that is not the
// file itself (which is replaced by rename, so a lock on it would be lost).
// The lock file is "/run/pbba-fstab.lock"; where /run cannot hold it, a
// ".<name>.pbba-lock" file beside the target.
class SystemFileLock {
 public:
  SystemFileLock() = default;
  ~SystemFileLock() = default;
  SystemFileLock(const SystemFileLock&) = delete;
  SystemFileLock& operator=(const SystemFileLock&) = delete;
  // Blocks until the lock is held. Returns 0, or the errno of the failure
  // (nothing is held then).
  int Acquire(const std::string& path);
  // Drops the lock (nothing when none is held).
  void Release();
  // The lock file in use, once Acquire succeeded.
  const std::string& lockPath() const { return m_lockPath; }

 private:
  UniqueFd m_fd;  // closing the last descriptor drops the flock
  std::string m_lockPath;
};

}  // namespace pbba::detail

#endif  // PBBA_LINUX_FSTABFILE_H_
