// Log lines held back on one thread while it holds a lock that other threads
// and processes wait for: they are formatted as usual, kept in order, and
// handed to the sink once the lock is no longer held, so the time under the
// lock is not spent writing log files.
#ifndef PBBA_PLATFORM_HELDLOGLINES_H_
#define PBBA_PLATFORM_HELDLOGLINES_H_

namespace pbba::detail {

// From construction to Release (or destruction, unwinding included), every
// line the constructing thread logs through any handle is kept instead of
// written; Release hands the kept lines to the sink in the order they were
// logged. Lines of other threads are not held. A HeldLogLines made while
// another one of the same thread holds is inert: the outer one releases.
// A line that cannot be kept (no memory) is written at once.
class HeldLogLines {
 public:
  HeldLogLines();
  ~HeldLogLines() { Release(); }
  HeldLogLines(const HeldLogLines&) = delete;
  HeldLogLines& operator=(const HeldLogLines&) = delete;
  void Release();

 private:
  bool m_bOwner;
};

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_HELDLOGLINES_H_
