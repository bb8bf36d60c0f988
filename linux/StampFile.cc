#include "linux/StampFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/Posix.h"
#include "platform/ReplaceFile.h"

namespace pbba::detail {

StampDir::~StampDir() {
  if (m_iFd >= 0) close(m_iFd);
}

bool StampDir::Open(const std::string& mountPath, const std::string& dirName, bool create) {
  int parent = open(mountPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return false;
  if (create && mkdirat(parent, dirName.c_str(), 0755) != 0 && errno != EEXIST) {
    close(parent);
    return false;
  }
  int fd = openat(parent, dirName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(parent);
  if (fd < 0) return false;
  if (m_iFd >= 0) close(m_iFd);
  m_iFd = fd;
  return true;
}

int StampDir::Write(const std::string& key, const std::string& value) {
  if (m_iFd < 0) return -1;
  // Written beside and renamed over the old file: a full disk or a crash
  // leaves the whole old value, and a hard link to the old file is never
  // written through; a symbolic link or any other entry is refused. The
  // temporary's name starts with a dot, which no stamp field has.
  return ReplaceFileAt(m_iFd, key, value, FileReplacement()) == 0 ? 0 : -1;
}

int StampDir::Read(const std::string& key, std::string& value) {
  if (m_iFd < 0) return -1;
  // The type is checked before the entry is opened: opening a device node
  // planted in a foreign stamp can have effects of its own.
  struct stat before;
  if (fstatat(m_iFd, key.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode))
    return -1;
  // O_NONBLOCK: should the entry become a FIFO meanwhile, opening it must
  // not wait for a writer.
  UniqueFd fd = OpenAtFd(m_iFd, key.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd.valid()) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != before.st_ino ||
      st.st_dev != before.st_dev)
    return -1;
  std::string text;
  if (ReadStoredString(fd.get(), &text, kMaxStampValueBytes) != 0) return -1;
  value = text;
  return 0;
}

}  // namespace pbba::detail
