// The /etc/fstab file as the Linux storage manager writes it, and the atomic
// replacement of a system file.
#ifndef PBBA_LINUX_FSTABFILE_H_
#define PBBA_LINUX_FSTABFILE_H_

#include <cstddef>
#include <functional>
#include <string>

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

// Replaces the file at path (a symlink is followed to its final target) with
// content: a temporary file in the target's directory is written, fsynced,
// given the old file's mode and owner (0644 root:root for a new file) and
// renamed over the target; the directory is then fsynced, or, when
// syncLater is given, its path is left there for SyncDirectory, so that a
// caller holding the file's lock may release it first (empty when there is
// nothing to sync). When the rename is refused with EBUSY (the target is
// itself a mount point), or the temporary file cannot be created because
// the directory is read-only (EROFS) while the target may still be writable
// (a file bind-mounted over it), the target is rewritten in place from
// content and fsynced. Returns 0, or the errno of the failing step; a
// failure before the rename leaves the target untouched and removes the
// temporary file.
int ReplaceFileAtomically(const std::string& path, const std::string& content,
                          std::string* syncLater = nullptr);

// fsyncs the directory at path, making a rename in it durable; nothing for
// an empty path. A directory that cannot be synced is passed over, as
// ReplaceFileAtomically passes it over.
void SyncDirectory(const std::string& path);

// Removes the temporary files ReplaceFileAtomically leaves beside path's
// final target when the process is killed between creating and renaming
// one: regular files named "." + the target's name + ".pbba." + six
// characters. Nothing else is touched. Only safe while the caller holds the
// target's SystemFileLock, which every writer of such files takes. Returns
// the number removed.
int RemoveStaleTemporaries(const std::string& path);

// Reads the whole file at path (symlinks followed) into *content. A missing
// file is read as empty. Returns 0, or the errno of the failure: EISDIR for
// a directory, EINVAL for anything else that is not a regular file (checked
// before opening it), EFBIG for a file over maxBytes. *content is empty
// after a failure.
int ReadSystemFile(const std::string& path, size_t maxBytes, std::string* content);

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

// Test hook: called before each step of ReplaceFileAtomically with the step's
// name ("resolve", "create", "write", "fsync", "chmod", "chown", "close",
// "rename", "rewrite"); a non-zero return is taken as that step's errno.
// An empty function removes the hook.
using FileReplaceFaultHook = std::function<int(const std::string& step)>;
void SetFileReplaceFaultHook(FileReplaceFaultHook hook);

}  // namespace pbba::detail

#endif  // PBBA_LINUX_FSTABFILE_H_
