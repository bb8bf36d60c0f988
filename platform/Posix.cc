/*
 * Wraps descriptor, file and text primitives so that failures come back as errno values or as an
 * empty UniqueFd. The bounded and string readers are built on ReadChunks, whose callback decides
 * when to stop, while the regular-file openers check the kind of an entry both before and after
 * opening it. Where errno carries the result, it has to be read or set before another call can
 * change it. Apart from the constant white-space set, no state is shared.
 */
#include "platform/Posix.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace pbba::detail {

const char kWhiteSpace[] = " \t\n\v\f\r";

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

void UniqueFd::Reset(int fd) {
  Close();
  m_fd = fd;
}

int UniqueFd::Release() {
  int fd = m_fd;
  m_fd = -1;
  return fd;
}

int UniqueFd::Close() {
  if (m_fd < 0) return 0;
  int rc = ::close(m_fd) == 0 ? 0 : errno;
  m_fd = -1;
  return rc;
}

UniqueFd OpenFd(const char* path, int flags, mode_t mode) {
  return UniqueFd(RetryOnEintr([&] { return ::open(path, flags, mode); }));
}

UniqueFd OpenAtFd(int dir, const char* path, int flags, mode_t mode) {
  return UniqueFd(RetryOnEintr([&] { return ::openat(dir, path, flags, mode); }));
}

int WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, p, size); });
    if (n < 0) return errno;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int WriteAll(int fd, const std::string& data) { return WriteAll(fd, data.data(), data.size()); }

// chunkSize must be above 0: a read of 0 bytes returns 0, which counts as end of file here. Up to
// 4096 bytes the stack buffer does and no heap buffer is allocated.
int ReadChunks(int fd, size_t chunkSize,
               const std::function<bool(const char* data, size_t size)>& onChunk) {
  char stack[4096];
  std::string heap;
  char* buffer = stack;
  if (chunkSize > sizeof stack) {
    heap.resize(chunkSize);
    buffer = &heap[0];
  }
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer, chunkSize); });
    if (n < 0) return errno;
    if (n == 0 || !onChunk(buffer, static_cast<size_t>(n))) return 0;
  }
}

int ReadAll(int fd, std::string* content) {
  content->clear();
  return ReadChunks(fd, 4096, [content](const char* data, size_t size) {
    content->append(data, size);
    return true;
  });
}

int ReadPrefix(int fd, size_t maxBytes, std::string* content, bool* more) {
  content->clear();
  *more = false;
  int rc = ReadChunks(fd, 4096, [&](const char* data, size_t size) {
    // Cannot wrap, as the callback stops once content reaches maxBytes. With maxBytes 5000 and two
    // full chunks, the second has room for 904 bytes, and its surplus sets *more.
    const size_t room = maxBytes - content->size();
    content->append(data, std::min(size, room));
    if (size > room) *more = true;
    return !*more && content->size() < maxBytes;
  });
  // The last chunk ended exactly at the limit, so only one more read can tell end of file from a
  // longer file.
  if (rc == 0 && !*more && content->size() == maxBytes) {
    char byte;
    const ssize_t n = RetryOnEintr([&] { return ::read(fd, &byte, 1); });
    if (n < 0) {
      rc = errno;
    } else {
      *more = n == 1;
    }
  }
  return rc;
}

int ReadAllBounded(int fd, size_t maxBytes, std::string* content) {
  bool more = false;
  const int rc = ReadPrefix(fd, maxBytes, content, &more);
  if (rc == 0 && !more) return 0;
  content->clear();
  return rc != 0 ? rc : EFBIG;
}

namespace {

// Asks the descriptor itself, since the name may have come to mean another entry after the first
// check. An invalid fd passes through with the errno of the failed open.
UniqueFd CheckedRegular(UniqueFd fd) {
  struct stat st;
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    fd.Reset();
    // Set after Reset, whose close could overwrite errno.
    errno = EINVAL;
  }
  return fd;
}

bool NotRegular(int rc, const struct stat& st) {
  if (rc != 0) return true;
  if (S_ISREG(st.st_mode)) return false;
  errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  return true;
}

}  // namespace

UniqueFd OpenRegularFile(const char* path) {
  struct stat st;
  if (NotRegular(::stat(path, &st), st)) return UniqueFd();
  return CheckedRegular(OpenFd(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

UniqueFd OpenRegularFileAt(int dir, const char* name) {
  struct stat st;
  if (NotRegular(::fstatat(dir, name, &st, 0), st)) return UniqueFd();
  return CheckedRegular(OpenAtFd(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

// Makes one prefix per slash, then the whole: /a/b gives /a, then /a/b. The search starts at pos +
// 1, so a leading slash yields no prefix of its own. An empty dir makes nothing and returns 0.
int MakeDirectories(const std::string& dir, mode_t mode, std::string* failedAt) {
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      if (failedAt != nullptr) *failedAt = partial;
      return errno;
    }
  }
  return 0;
}

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be in buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

void ForEachWord(const std::string& text, const std::function<void(std::string word)>& fn) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && IsWhiteSpace(text[i])) i++;
    size_t start = i;
    while (i < n && !IsWhiteSpace(text[i])) i++;
    if (i > start) fn(text.substr(start, i - start));
  }
}

std::string StoredStringForm(const std::string& content) {
  return content.substr(0, content.find_first_of(kWhiteSpace));
}

int ReadStoredString(int fd, std::string* value, size_t maxBytes) {
  value->clear();
  bool tooLong = false;
  int rc = ReadChunks(fd, 4096, [value, maxBytes, &tooLong](const char* data, size_t size) {
    size_t end = 0;
    while (end < size && !IsWhiteSpace(data[end])) ++end;
    // Only the bytes before the white space count: with maxBytes 5, "abcde" followed by a newline
    // fits and "abcdef" does not.
    if (value->size() + end > maxBytes) {
      tooLong = true;
      return false;
    }
    value->append(data, end);
    // No white space in this chunk means the word may go on in the next.
    return end == size;
  });
  if (rc == 0 && tooLong) rc = EFBIG;
  if (rc == EFBIG) value->clear();
  return rc;
}

bool NodeHasSize(const std::string& device) {
  UniqueFd fd(open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  uint64_t bytes = 0;
  return !fd.valid() || ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0 || bytes > 0;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // A four-digit year gives 20 characters and the terminator, which fit.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace pbba::detail
