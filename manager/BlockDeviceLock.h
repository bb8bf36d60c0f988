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
#ifndef PBBA_MANAGER_BLOCKDEVICELOCK_H_
#define PBBA_MANAGER_BLOCKDEVICELOCK_H_

#include <string>

namespace pbba {
namespace detail {

class BlockDeviceLock {
 public:
  enum State {
    kLocked,      // the exclusive lock is held
    kCannotOpen,  // the node could not be opened (errorNumber() says why)
    kBusy,        // another program held the lock for the whole wait
  };

  // Opens the node of blkDev (its whole disk for a partition) read-only and
  // waits up to LockWaitMilliseconds() for LOCK_EX. A path that is not a block
  // device node (a plain file in tests) is locked as it is.
  explicit BlockDeviceLock(const std::string& blkDev);
  ~BlockDeviceLock();
  BlockDeviceLock(const BlockDeviceLock&) = delete;
  BlockDeviceLock& operator=(const BlockDeviceLock&) = delete;

  State state() const { return m_eState; }
  bool locked() const { return m_eState == kLocked; }
  // The node that was (or would have been) locked.
  const std::string& node() const { return m_sNode; }
  int errorNumber() const { return m_iErrno; }

 private:
  std::string m_sNode;
  int m_iFd = -1;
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

#endif  // PBBA_MANAGER_BLOCKDEVICELOCK_H_
