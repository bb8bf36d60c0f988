#include "linux/FstabFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "platform/Posix.h"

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

FileReplaceFaultHook& Hook() {
  static FileReplaceFaultHook hook;
  return hook;
}

int Injected(const char* step) {
  const FileReplaceFaultHook& hook = Hook();
  return hook ? hook(step) : 0;
}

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

// Follows symlinks at path to the final entry, which need not exist yet.
int ResolveTarget(const std::string& path, std::string* target) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        *target = current;
        return 0;
      }
      return errno;
    }
    if (!S_ISLNK(st.st_mode)) {
      *target = current;
      return 0;
    }
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink(current.c_str(), buf.data(), PATH_MAX);
    if (n < 0) return errno;
    std::string link(buf.data(), static_cast<size_t>(n));
    current = link[0] == '/' ? link : DirName(current) + "/" + link;
  }
  return ELOOP;
}

// Writes content over the target from its start and only then cuts it to
// the new length, so a failure part way leaves no shorter file than before.
int RewriteInPlace(const std::string& target, const std::string& content) {
  if (int e = Injected("rewrite")) return e;
  int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = WriteAll(fd, content);
  if (rc == 0 && ftruncate(fd, static_cast<off_t>(content.size())) != 0) rc = errno;
  if (rc == 0 && fsync(fd) != 0) rc = errno;
  if (close(fd) != 0 && rc == 0) rc = errno;
  return rc;
}

const char kTempInfix[] = ".pbba.";
const size_t kTempSuffixLength = 6;  // the XXXXXX of mkostemp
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
    const unsigned char c = static_cast<unsigned char>(field[i]);
    if (c > 0x20 && c != 0x7f && c != '\\' && (i != 0 || c != '#')) continue;
    out->append(field, kept, i - kept);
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

void SetFileReplaceFaultHook(FileReplaceFaultHook hook) { Hook() = std::move(hook); }

int ReplaceFileAtomically(const std::string& path, const std::string& content,
                          std::string* syncLater) {
  if (syncLater != nullptr) syncLater->clear();
  std::string target;
  int rc = Injected("resolve");
  if (rc == 0) rc = ResolveTarget(path, &target);
  if (rc != 0) return rc;

  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
  struct stat st;
  if (stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    uid = st.st_uid;
    gid = st.st_gid;
  } else if (errno != ENOENT) {
    return errno;
  }

  if (int e = Injected("create")) return e;
  std::string temp = DirName(target) + "/." + BaseName(target) + kTempInfix + "XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    // A read-only directory over a target that is writable on its own.
    if (errno == EROFS) return RewriteInPlace(target, content);
    return errno;
  }
  temp = name.data();

  auto step = [&](const char* what, auto&& action) {
    if (rc != 0) return;
    rc = Injected(what);
    if (rc == 0) rc = action();
  };
  step("write", [&] { return WriteAll(fd, content); });
  step("fsync", [&] { return fsync(fd) == 0 ? 0 : errno; });
  step("chmod", [&] { return fchmod(fd, mode) == 0 ? 0 : errno; });
  step("chown", [&] { return fchown(fd, uid, gid) == 0 ? 0 : errno; });
  int closeRc = close(fd) == 0 ? 0 : errno;
  if (rc == 0) rc = Injected("close");
  if (rc == 0) rc = closeRc;
  step("rename", [&] { return rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno; });

  if (rc == EBUSY) {
    // A file bind-mounted over the target cannot be renamed over; write the
    // complete content into it instead.
    rc = RewriteInPlace(target, content);
    unlink(temp.c_str());
    return rc;
  }
  if (rc != 0) {
    unlink(temp.c_str());
    return rc;
  }
  if (syncLater != nullptr) {
    *syncLater = DirName(target);
  } else {
    SyncDirectory(DirName(target));
  }
  return 0;
}

void SyncDirectory(const std::string& path) {
  if (path.empty()) return;
  int dirFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
}

int RemoveStaleTemporaries(const std::string& path) {
  std::string target;
  if (ResolveTarget(path, &target) != 0) return 0;
  const std::string dir = DirName(target);
  const std::string prefix = "." + BaseName(target) + kTempInfix;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + kTempSuffixLength || name.compare(0, prefix.size(), prefix))
      continue;
    struct stat st;
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (unlinkat(dirfd(d), name.c_str(), 0) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

int ReadSystemFile(const std::string& path, size_t maxBytes, std::string* content) {
  content->clear();
  UniqueFd fd = OpenRegularFile(path.c_str());
  if (!fd.valid()) return errno == ENOENT ? 0 : errno;
  return ReadAllBounded(fd.get(), maxBytes, content);
}

void SystemFileLock::Release() {
  m_fd.Reset();  // closing the descriptor drops the flock
  m_lockPath.clear();
}

int SystemFileLock::Acquire(const std::string& path) {
  if (m_fd.valid()) return 0;
  std::string target;
  if (ResolveTarget(path, &target) != 0) target = path;
  const std::string candidates[] = {kRunLockPath,
                                    DirName(target) + "/." + BaseName(target) + ".pbba-lock"};
  int rc = ENOENT;
  for (const std::string& candidate : candidates) {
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
    if (RetryOnEintr([&] { return flock(fd.get(), LOCK_EX); }) != 0) return errno;
    m_fd = std::move(fd);
    m_lockPath = candidate;
    return 0;
  }
  return rc;
}

}  // namespace pbba::detail
