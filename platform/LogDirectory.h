// The directory of the log files: $PBBA_LOG_DIR, else /var/log/pbba. The
// file sink reads the environment once, at the first line it writes, so that
// a line costs no environment lookup and threads never read the environment
// while it changes.
#ifndef PBBA_PLATFORM_LOGDIRECTORY_H_
#define PBBA_PLATFORM_LOGDIRECTORY_H_

namespace pbba::detail {

// Has the next line read $PBBA_LOG_DIR again, for a process that changes its
// own environment while it logs (tests, benchmarks).
void RereadLogDirectory();

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_LOGDIRECTORY_H_
