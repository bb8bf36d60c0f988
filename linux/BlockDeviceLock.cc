/*
 * Serializes work on a disk through an advisory flock on its device node, and explains why a path
 * is not a usable block device. A partition is first mapped to its whole disk, so holders of
 * different partitions of one disk contend for the same lock. The lock is polled up to a
 * process-wide time limit, and the result is left in the lock object's state.
 */
#include "linux/BlockDeviceLock.h"

#include <fcntl.h>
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

#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/DeviceNodes.h>
#include <pbba/platform/ZNBlockDevParam.h>

#include "platform/Posix.h"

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

// Example: /dev/sdb1 with number 8:17 has /sys/dev/block/8:17/partition; the parent of that
// directory resolves to one named sdb, giving /dev/sdb. Whole disks, and any failing step, return
// the path unchanged.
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
    // The non-blocking form keeps the wait bounded; a plain LOCK_EX could block for as long as
    // another holder lives.
    if (RetryOnEintr([this] { return ::flock(m_Fd.get(), LOCK_EX | LOCK_NB); }) == 0) {
      m_eState = kLocked;
      return;
    }
    // Only sleep time is counted: the default 10000 ms in steps of 20 ms allows 500 sleeps.
    if (errno != EWOULDBLOCK || waited >= LockWaitMilliseconds()) {
      // errno must be saved before Close, which may change it.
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

// Never returns null; the caller must check the state to learn whether the lock is held.
std::unique_ptr<pbba::BlockDeviceLock> LumoraLinuxStorageManager::LockBlkDev(std::string blkDev) {
  return std::make_unique<pbba::detail::FlockBlockDeviceLock>(blkDev);
}

pbba::BlockDevContent LumoraLinuxStorageManager::ProbeBlkDevContent(std::string blkDev) {
  return pbba::GetBlockDevProbe()->ProbeContent(blkDev);
}

// Returns "" for a block device, else a phrase to put after the path.
std::string LumoraLinuxStorageManager::NotABlockDevice(std::string blkDev) {
  uint64_t number = 0;
  if (pbba::GetDeviceNodes()->BlockDeviceNumber(blkDev, &number)) return "";
  struct stat st;
  // lstat sees the link itself, so a dangling link is not mistaken for a missing path.
  if (lstat(blkDev.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR
               ? "is missing"
               : "cannot be examined (" + pbba::detail::ErrnoText(errno) + ")";
  }
  // stat refills st with the link's target, so the kind below describes the target.
  if (S_ISLNK(st.st_mode) && stat(blkDev.c_str(), &st) != 0) return "is a dangling symbolic link";
  const char* kind = S_ISREG(st.st_mode)    ? "a regular file"
                     : S_ISDIR(st.st_mode)  ? "a directory"
                     : S_ISCHR(st.st_mode)  ? "a character device"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISBLK(st.st_mode)  ? "not known to the device nodes"
                                            : "of unknown type";
  return std::string("is not a block device (") + kind + ")";
}
