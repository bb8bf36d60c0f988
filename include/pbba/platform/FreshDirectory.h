// A directory written whole before it takes the place of another.
//
// Discovery writes its snapshot into a configuration directory file by file,
// and a dump only adds and overwrites. Written over the previous boot's
// snapshot, it would keep the directories of disks that are gone. A
// FreshDirectory is an empty directory next to the target; once everything
// is written there, Commit swaps it into the target's place in one step
// (readers see the old snapshot or the new one, never a mixture) and removes
// what the target held.
//
//   pbba::FreshDirectory fresh(currentDir, 0755);
//   LumoraLinuxStorageManager mgr(fresh.path(), lastKnownDir, ...);
//   mgr.Initialize(...);         // the snapshot is written into fresh.path()
//   fresh.Commit();              // ... and is now currentDir
//
// Not thread-safe; two processes committing over one target at once leave
// one of the two snapshots, whole.
#ifndef PBBA_PLATFORM_FRESHDIRECTORY_H_
#define PBBA_PLATFORM_FRESHDIRECTORY_H_

#include <cstdint>
#include <string>

#include <pbba/export.h>

namespace pbba {

class PBBA_EXPORT FreshDirectory {
 public:
  // Makes the empty directory "<target>.new.XXXXXX" with mode (subject to the
  // umask). The target's parent must exist. When the directory cannot be
  // made, error() says why and path() is the target itself, so a caller
  // that goes on writes there as before.
  FreshDirectory(const std::string& target, uint32_t mode);
  // Removes the new directory and its content unless it was committed, and
  // after a commit whatever has been made again under path() since.
  ~FreshDirectory();
  FreshDirectory(const FreshDirectory&) = delete;
  FreshDirectory& operator=(const FreshDirectory&) = delete;

  const std::string& path() const { return m_sPath; }
  const std::string& target() const { return m_sTarget; }
  bool ok() const { return m_sError.empty(); }
  const std::string& error() const { return m_sError; }

  // Puts the new directory in the target's place: exchanged with the old
  // target in one rename (renameat2 RENAME_EXCHANGE), or renamed into place
  // when there is no target yet; the old content is removed afterwards.
  // 0 on success (also when nothing was made and path() is the target);
  // otherwise an errno value, error() says what failed and the target is
  // as it was.
  int Commit();

 private:
  std::string m_sTarget;
  std::string m_sPath;
  std::string m_sError;
  bool m_bMade = false;
  bool m_bCommitted = false;
};

}  // namespace pbba

#endif  // PBBA_PLATFORM_FRESHDIRECTORY_H_
