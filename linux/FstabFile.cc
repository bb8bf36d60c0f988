/*
 * Reads, formats and replaces the fstab, and provides the lock that serialises its writers. A
 * caller acquires the lock, reads the lines, builds new content from the header and formatted
 * lines, replaces the file and then releases the lock. The reader strips the header that the
 * caller writes again, so repeated rewrites do not pile up copies. Failures come back as errno
 * values, with -1 kept for a file that cannot be parsed.
 */
#include "linux/FstabFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/Posix.h"
#include "platform/ReplaceFile.h"

namespace pbba::detail {

const char kFstabHeader[] =
    "#\n"
    "#/etc/fstab\n"
    "#Created by Zanrock PBBA\n"
    "#\n"
    "#Accessible filesystems, by reference, are maintained under '/dev/disk'\n"
    "#See man pages fstab(5), findfs(8), mount(8) and/or blkid(8) for more info\n"
    "#\n";

namespace {

const char kSeparator[] = "      ";

std::string DirName(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char kRunLockPath[] = "/run/pbba-fstab.lock";

}  // namespace

namespace {

// EscapeFstabField appended to *out: the runs that need no escape are
// copied whole.
void AppendEscaped(const std::string& field, std::string* out) {
  if (field.empty()) {
    *out += "\\000";
    return;
  }
  std::string::size_type kept = 0;
  for (std::string::size_type i = 0; i < field.size(); ++i) {
    // Unsigned, so that UTF-8 bytes above 0x7f are kept: as negative signed values they would fall
    // below 0x20 and be escaped.
    const unsigned char c = static_cast<unsigned char>(field[i]);
    if (c > 0x20 && c != 0x7f && c != '\\' && (i != 0 || c != '#')) continue;
    out->append(field, kept, i - kept);
    // Three octal digits, high bits first: a blank is 32, which gives 0, 4, 0 and so "\040".
    const char escape[] = {'\\', static_cast<char>('0' + (c >> 6)),
                           static_cast<char>('0' + ((c >> 3) & 7)),
                           static_cast<char>('0' + (c & 7))};
    out->append(escape, sizeof escape);
    kept = i + 1;
  }
  out->append(field, kept, std::string::npos);
}

}  // namespace

std::string EscapeFstabField(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  AppendEscaped(field, &out);
  return out;
}

std::string FstabLine(const std::string& device, const std::string& mountPoint,
                      const std::string& type, const std::string& options, bool systemMount) {
  static const std::string kNoOptions = "defaults";
  const std::string& written = options.empty() ? kNoOptions : options;
  std::string line;
  // The 6 covers the five characters of the dump/pass pair and the newline. Escapes can exceed the
  // estimate, and the string then grows.
  line.reserve(device.size() + mountPoint.size() + type.size() + written.size() +
               4 * (sizeof kSeparator - 1) + 6);
  AppendEscaped(device, &line);
  line += kSeparator;
  AppendEscaped(mountPoint, &line);
  line += kSeparator;
  AppendEscaped(type, &line);
  line += kSeparator;
  AppendEscaped(written, &line);
  line += kSeparator;
  line += systemMount ? "1   1" : "0   0";
  line += "\n";
  return line;
}

int ReadFstabLines(const std::string& path, std::vector<pbba::MountTableLine>* lines) {
  lines->clear();
  // Checked first: rewriting what could not be read would drop the
  // system's own entries.
  UniqueFd fd = OpenRegularFile(path.c_str());
  if (!fd.valid()) return errno == ENOENT ? 0 : errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errno;
  if (static_cast<uint64_t>(st.st_size) > kMaxFstabBytes) return EFBIG;
  try {
    if (pbba::GetMountTableReader()->ParseLines(path, lines) != 0) return -1;
  } catch (...) {
    return -1;
  }
  // The header of an earlier rewrite, wherever notes put it, goes.
  const size_t header = std::count(kFstabHeader, kFstabHeader + sizeof kFstabHeader - 1, '\n');
  // Adding on the left avoids the unsigned wrap that size() - header would give for a file of
  // fewer than seven lines.
  for (size_t start = 0; start + header <= lines->size(); ++start) {
    std::string text;
    // An entry ends this loop early, leaving text too short to equal the header.
    for (size_t i = start; i < start + header && !(*lines)[i].isEntry; ++i) {
      text += (*lines)[i].text + "\n";
    }
    if (text == kFstabHeader) {
      lines->erase(lines->begin() + static_cast<std::ptrdiff_t>(start),
                   lines->begin() + static_cast<std::ptrdiff_t>(start + header));
      break;
    }
  }
  return 0;
}

int ReplaceFstab(const std::string& path, const std::string& content, std::string* syncLater) {
  FileReplacement how;
  how.link = LinkAtTarget::kFollow;
  how.sync = true;
  how.syncLater = syncLater;
  how.rewriteInPlace = true;
  return ReplaceFile(path, content, how);
}

void SystemFileLock::Release() {
  m_fd.Reset();  // closing the descriptor drops the flock
  m_lockPath.clear();
}

int SystemFileLock::Acquire(const std::string& path) {
  // A lock already held is kept whatever path is passed, so a second call does not block on the
  // first.
  if (m_fd.valid()) return 0;
  std::string target;
  // Resolved so that callers using a symlink and callers using the real path agree on one fallback
  // lock file.
  if (ResolveLinks(path, &target) != 0) target = path;
  const std::string candidates[] = {kRunLockPath,
                                    DirName(target) + "/." + BaseName(target) + ".pbba-lock"};
  int rc = ENOENT;
  for (const std::string& candidate : candidates) {
    // O_NOFOLLOW refuses a symlink at the lock's name, and O_CLOEXEC keeps an executed child from
    // inheriting the descriptor and prolonging the lock.
    UniqueFd fd =
        OpenFd(candidate.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (!fd.valid()) {
      rc = errno;
      continue;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      rc = EINVAL;
      continue;
    }
    // A failed flock returns at once instead of trying the next candidate, since a lock on another
    // file would not exclude the holder of this one.
    if (RetryOnEintr([&] { return flock(fd.get(), LOCK_EX); }) != 0) return errno;
    m_fd = std::move(fd);
    m_lockPath = candidate;
    return 0;
  }
  return rc;
}

}  // namespace pbba::detail
