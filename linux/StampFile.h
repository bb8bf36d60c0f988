// Reading and writing the value files of a block device stamp without ever
// following a symbolic link.
//
// The stamp lives on a file system that may come from another machine or
// from anyone: its directory or files could be symlinks into /etc, FIFOs or
// device nodes. The stamp directory is opened relative to the mount path with
// O_NOFOLLOW, and each file relative to it, so a symlinked directory or file
// is neither read nor written. Value forms are those of the configuration file
// store: a string is written as its bytes exactly and read up to the first
// white-space character.
#ifndef PBBA_LINUX_STAMPFILE_H_
#define PBBA_LINUX_STAMPFILE_H_

#include <cstddef>
#include <string>

namespace pbba::detail {

// The longest value a stamp field holds: a path (PATH_MAX with its
// terminator); a number takes at most 20 digits. A longer value is no stamp
// of ours and is not read into memory.
constexpr size_t kMaxStampValueBytes = 4096;

// How many paths a multipath map had when it was provisioned (a decimal
// number): its health in pbba status is its paths now against that count.
// It is kept in a directory of its own beside the stamp directory, at the
// root of the file system, so the stamp stays its fourteen files.
inline constexpr char kMapRecordDir[] = ".pbba";
inline constexpr char kMapPathsKey[] = "MapPaths";

// An open stamp directory; closes on destruction.
class StampDir {
 public:
  StampDir() = default;
  ~StampDir();
  StampDir(const StampDir&) = delete;
  StampDir& operator=(const StampDir&) = delete;

  // Opens mountPath/dirName. With create, makes it (mode 0755) when there is
  // no entry of that name. false when it is missing, a symlink or not a
  // directory.
  bool Open(const std::string& mountPath, const std::string& dirName, bool create);
  bool valid() const { return m_iFd >= 0; }

  // Replaces the file `key` with exactly `value`: written into a new file
  // beside it and renamed over it, so the old value stays whole when the
  // write fails and a hard link is never written through; a symlink or any
  // other kind of entry fails. 0 or -1.
  int Write(const std::string& key, const std::string& value);

  // The string form of the regular file `key` into value: 0, or -1 with value
  // untouched when the entry is missing, a symlink or not a regular file
  // (found so without opening it), or when the form is longer than
  // kMaxStampValueBytes.
  int Read(const std::string& key, std::string& value);

 private:
  int m_iFd = -1;
};

}  // namespace pbba::detail

#endif  // PBBA_LINUX_STAMPFILE_H_
