// The window in which a child of this process still holds copies of every
// descriptor of the process.
//
// A child started by posix_spawn (or popen) gets a copy of the whole
// descriptor table, close-on-exec descriptors included, and gives them up
// only when it executes its program. While one thread reads a file on a
// mounted file system, another thread may start a child that way; if that
// child is slow to reach its program (a busy machine), it still holds the
// file when the first thread, which has long closed its own descriptor,
// unmounts the file system, and the unmount fails as busy. Every start of a
// child is counted here, and an unmount first waits for the children that
// were being started when it was asked for.
#ifndef PBBA_PLATFORM_CHILDSTART_H_
#define PBBA_PLATFORM_CHILDSTART_H_

#include <cstdint>

namespace pbba::detail {

// Held around one posix_spawn or popen: from before the child is made to
// the return of the call, by which time the child has executed its program
// or failed.
class ChildStart {
 public:
  ChildStart();
  ~ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

 private:
  uint64_t m_ticket;
};

// Returns once every child whose start had begun before the call has
// executed its program (or failed to); children started meanwhile are not
// waited for.
void AwaitChildrenBeingStarted();

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_CHILDSTART_H_
