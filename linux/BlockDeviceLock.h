// Exclusive BSD lock on a block device node while the appliance rewrites it.
//
// udev probes a block device again whenever a writer closes it; a probe that
// runs while mkfs is still writing, or while the stamp goes onto the new file
// system, can see a half-made superblock and publish wrong symlinks and
// properties. Tools that change a device take flock(LOCK_EX) on its whole-disk
// node; udev skips or retries a device whose node is locked, and probes it once
// the lock is released. A partition is locked through its whole disk, as udev
// looks there.
//
// The lock is held by the object: it is released when the object is destroyed
// (closing the descriptor drops the lock). Used on the caller's thread only.
#ifndef PBBA_LINUX_BLOCKDEVICELOCK_H_
#define PBBA_LINUX_BLOCKDEVICELOCK_H_

#include <string>

#include <pbba/manager/StorageManager.h>

#include "platform/Posix.h"

namespace pbba {
namespace detail {

class FlockBlockDeviceLock : public BlockDeviceLock {
 public:
  // Opens the node of blkDev (its whole disk for a partition) read-only and
  // waits up to LockWaitMilliseconds() for LOCK_EX. A path that is not a block
  // device node (a plain file in tests) is locked as it is.
  explicit FlockBlockDeviceLock(const std::string& blkDev);

  State state() const override { return m_eState; }
  const std::string& node() const override { return m_sNode; }
  int errorNumber() const override { return m_iErrno; }

 private:
  std::string m_sNode;
  UniqueFd m_Fd;
  int m_iErrno = 0;
  State m_eState = kCannotOpen;
};

// The node whose lock covers blkDev: the whole disk of a partition, else
// blkDev itself.
std::string WholeDiskNode(const std::string& blkDev);

// How long a lock waits for another holder (udev holds a shared lock for the
// length of one probe). Returns the previous value; tests shorten it.
int SetLockWaitMilliseconds(int milliseconds);
int LockWaitMilliseconds();

}  // namespace detail
}  // namespace pbba

#endif  // PBBA_LINUX_BLOCKDEVICELOCK_H_
