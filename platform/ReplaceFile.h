// Replacing a file whole: the new content is written into a file beside the
// old one and renamed over it, so a reader (or the next run, after a crash
// or a full disk) finds the whole old content or the whole new one, and a
// hard link to the old file is never written through.
#ifndef PBBA_PLATFORM_REPLACEFILE_H_
#define PBBA_PLATFORM_REPLACEFILE_H_

#include <sys/types.h>

#include <functional>
#include <string>

namespace pbba::detail {

// What to do with a symbolic link where the file is to be replaced.
enum class LinkAtTarget {
  kFollow,   // replace the file it leads to (which need not exist yet)
  kReplace,  // replace the link itself, when it leads to a regular file
  kRefuse,   // fail with ELOOP
};

struct FileReplacement {
  LinkAtTarget link = LinkAtTarget::kRefuse;
  // fsync the new file before the rename and its directory after it.
  bool sync = false;
  // With sync: the directory is not synced but its path left here, for
  // SyncDirectory once the caller released a lock it holds (empty when
  // there is nothing to sync).
  std::string* syncLater = nullptr;
  // The mode of a file that did not exist; an existing file keeps its mode
  // and owner.
  mode_t newFileMode = 0644;
  // When the rename is refused with EBUSY (the target is a mount point of
  // its own) or the temporary file cannot be made because the directory is
  // read-only (EROFS) while the target may still be writable (a file
  // bind-mounted over it), the target is written over from its start, then
  // cut to length (and fsynced with sync), so a failure part way leaves no
  // shorter file than before.
  bool rewriteInPlace = false;
};

// Replaces the entry name of the directory open at dirFd with content. An
// existing entry must be a regular file (EISDIR for a directory, ELOOP for a
// symbolic link it refuses or that leads to no regular file or directory,
// EEXIST for anything else). The temporary file is
// "." + name + ".pbba." + six characters, made exclusively; every write and
// the close are checked, and the temporary is removed on every way that
// does not end in the rename. Returns 0, or the errno of the failing step,
// with the target untouched when it failed before the rename.
int ReplaceFileAt(int dirFd, const std::string& name, const std::string& content,
                  const FileReplacement& how);

// ReplaceFileAt for a path ("." is its directory when it has no slash).
int ReplaceFile(const std::string& path, const std::string& content, const FileReplacement& how);

// The final entry symbolic links at path lead to (path itself when it is
// no link); it need not exist. 0 or the errno (ELOOP after 40 links).
int ResolveLinks(const std::string& path, std::string* target);

// fsyncs the directory at path, making a rename in it durable; nothing for
// an empty path. A directory that cannot be synced is passed over.
void SyncDirectory(const std::string& path);

// Removes the temporary files a replacement of path's final target leaves
// when the process is killed between making and renaming one: regular
// files named "." + the target's name + ".pbba." + six characters. Nothing
// else is touched. Only safe while the caller holds a lock that every
// replacer of that file takes. Returns the number removed.
int RemoveStaleTemporaries(const std::string& path);

// Test hook: called before each step of a replacement with the step's name
// ("resolve", "create", "write", "fsync", "chmod", "chown", "close",
// "rename", "rewrite"); a non-zero return is taken as that step's errno.
// An empty function removes the hook.
using FileReplaceFaultHook = std::function<int(const std::string& step)>;
void SetFileReplaceFaultHook(FileReplaceFaultHook hook);

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_REPLACEFILE_H_
