#include "linux/BlockDeviceLock.h"

#include <fcntl.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/ZNBlockDevParam.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

namespace pbba {
namespace detail {

namespace {

std::atomic<int> g_lockWaitMs{10000};
constexpr int kRetryMs = 20;

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int SetLockWaitMilliseconds(int milliseconds) { return g_lockWaitMs.exchange(milliseconds); }

int LockWaitMilliseconds() { return g_lockWaitMs.load(); }

std::string WholeDiskNode(const std::string& blkDev) {
  struct stat st;
  if (::stat(blkDev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return blkDev;
  const std::string sysDev = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev));
  struct stat partition;
  if (::stat((sysDev + "/partition").c_str(), &partition) != 0) return blkDev;
  char resolved[PATH_MAX];
  if (::realpath((sysDev + "/..").c_str(), resolved) == nullptr || !IsDirectory(resolved)) {
    return blkDev;
  }
  std::string parent(resolved);
  const std::string::size_type slash = parent.rfind('/');
  std::string disk = "/dev/" + parent.substr(slash + 1);
  struct stat diskSt;
  if (::stat(disk.c_str(), &diskSt) != 0 || !S_ISBLK(diskSt.st_mode)) return blkDev;
  return disk;
}

FlockBlockDeviceLock::FlockBlockDeviceLock(const std::string& blkDev)
    : m_sNode(WholeDiskNode(blkDev)) {
  m_Fd = OpenFd(m_sNode.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!m_Fd.valid()) {
    m_iErrno = errno;
    m_eState = kCannotOpen;
    return;
  }
  int waited = 0;
  for (;;) {
    if (RetryOnEintr([this] { return ::flock(m_Fd.get(), LOCK_EX | LOCK_NB); }) == 0) {
      m_eState = kLocked;
      return;
    }
    if (errno != EWOULDBLOCK || waited >= LockWaitMilliseconds()) {
      m_iErrno = errno;
      m_eState = errno == EWOULDBLOCK ? kBusy : kCannotOpen;
      m_Fd.Close();
      return;
    }
    ::usleep(kRetryMs * 1000);
    waited += kRetryMs;
  }
}

}  // namespace detail
}  // namespace pbba

std::unique_ptr<pbba::BlockDeviceLock> LumoraLinuxStorageManager::LockBlkDev(std::string blkDev) {
  return std::make_unique<pbba::detail::FlockBlockDeviceLock>(blkDev);
}

pbba::BlockDevContent LumoraLinuxStorageManager::ProbeBlkDevContent(std::string blkDev) {
  return pbba::GetBlockDevProbe()->ProbeContent(blkDev);
}
