// Small POSIX helpers shared by the library's own units (not installed).
//
// Everything here that touches a descriptor rides out signals: a call that
// fails with EINTR is repeated, in RetryOnEintr and nowhere else. Failures are
// returned as errno values (0 = success) so callers decide what a failure
// means; ErrnoText turns one into the C library's message. The white-space
// set and the string form of a value file are the persisted rules of the
// configuration file store and of block-device stamps: stored files on
// appliances depend on them, so they live here once.
//
// All functions are safe to call from any thread; a UniqueFd is used by one
// thread at a time.
#ifndef PBBA_PLATFORM_POSIX_H_
#define PBBA_PLATFORM_POSIX_H_

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

namespace pbba::detail {

// Calls fn until it returns something other than a negative value with errno
// EINTR, and returns that result (errno as fn left it). For the system calls
// that report failure as -1 with errno: open, read, write, poll, waitpid,
// flock, sigtimedwait, ...
template <typename Fn>
auto RetryOnEintr(Fn fn) -> decltype(fn()) {
  for (;;) {
    auto result = fn();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

// An owned file descriptor, closed on destruction. -1 is "none". Closing
// never retries: Linux releases the descriptor even when close reports EINTR.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  // Closes the held descriptor (if any) and takes fd.
  void Reset(int fd = -1);
  // Gives the descriptor up without closing it; the object holds none after.
  int Release();
  // Closes now: 0, or the errno of close (a writer must check it, as a
  // delayed write error of NFS or a full disk is reported there). Holds
  // none afterwards either way; 0 when it held none.
  int Close();

 private:
  int m_fd = -1;
};

// open(2) repeated on EINTR. The result holds -1 on failure, errno set.
UniqueFd OpenFd(const char* path, int flags, mode_t mode = 0);
// openat(2) likewise.
UniqueFd OpenAtFd(int dir, const char* path, int flags, mode_t mode = 0);

// Writes all of data, continuing after short writes. 0, or the errno of the
// first write that failed (what was written before it stays written).
int WriteAll(int fd, const void* data, size_t size);
int WriteAll(int fd, const std::string& data);

// Reads fd from its current offset in chunks of up to chunkSize bytes and
// hands each to onChunk, which returns false to stop early. Stops at end of
// file. 0, or the errno of the read that failed (chunks handed over before it
// stay handed over).
int ReadChunks(int fd, size_t chunkSize,
               const std::function<bool(const char* data, size_t size)>& onChunk);

// Reads fd to end of file into *content (replaced). 0, or the errno of the
// failing read, with *content then holding what was read before it.
int ReadAll(int fd, std::string* content);

// Reads fd into *content (replaced) up to end of file or maxBytes bytes,
// whichever comes first; *more says whether the file holds more than that
// (one byte past maxBytes is read to tell). 0, or the errno of the read that
// failed, with *content holding what was read before it and *more false.
int ReadPrefix(int fd, size_t maxBytes, std::string* content, bool* more);

// Reads fd to end of file into *content (replaced), but no more than
// maxBytes: a file that holds more gives EFBIG with *content empty, without
// reading on. Otherwise as ReadAll.
int ReadAllBounded(int fd, size_t maxBytes, std::string* content);

// Opens path (links followed) or name below dir for reading only when it is
// a regular file, known so before it is opened: opening a device node or a
// FIFO can have effects of its own, or block. Opened with O_NONBLOCK and
// checked again after. The result holds -1 otherwise, errno set (EINVAL for
// an entry of another kind, EISDIR for a directory).
UniqueFd OpenRegularFile(const char* path);
UniqueFd OpenRegularFileAt(int dir, const char* name);

// mkdir -p: makes dir and each missing directory above it, with mode. An
// entry that already exists is taken as it is. 0, or the errno of the first
// mkdir that failed, with *failedAt (when given) naming the directory it
// could not make; directories made before it stay.
int MakeDirectories(const std::string& dir, mode_t mode, std::string* failedAt = nullptr);

// The C library's message for an errno value ("No such file or directory").
std::string ErrnoText(int error);

// False for a block device node of no size: a loop device without its
// file, a disk whose medium went. A node that cannot be opened or asked is
// given the benefit.
bool NodeHasSize(const std::string& device);

// Now in UTC as a person and a sort read it: "2027-01-03T20:31:51Z".
std::string UtcNow();

// White space as the value files know it: the six characters the "C" locale
// calls space (blank, tab, newline, vertical tab, form feed, carriage
// return). The files were first written and read by a stream library in that
// locale.
extern const char kWhiteSpace[];  // " \t\n\v\f\r"
inline bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Calls fn with each non-empty white-space-separated word of text, in order.
void ForEachWord(const std::string& text, const std::function<void(std::string word)>& fn);

// The string form of a value file's content: the bytes before the first
// white space (all of it when there is none). A string value is written as
// its bytes exactly and read back in this form.
std::string StoredStringForm(const std::string& content);

// Reads the string form of the file open on fd into *value (replaced),
// reading no further than the chunk that holds the first white space. 0, or
// the errno of a failing read with *value then holding the form of what was
// read before it. A form longer than maxBytes is not read on: EFBIG, with
// *value empty.
int ReadStoredString(int fd, std::string* value, size_t maxBytes = static_cast<size_t>(-1));

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_POSIX_H_
