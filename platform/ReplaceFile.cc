#include "platform/ReplaceFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/Posix.h"

namespace pbba::detail {
namespace {

const char kTempInfix[] = ".pbba.";
constexpr size_t kTempSuffixLength = 6;

FileReplaceFaultHook& Hook() {
  static FileReplaceFaultHook hook;
  return hook;
}

int Injected(const char* step) {
  const FileReplaceFaultHook& hook = Hook();
  return hook ? hook(step) : 0;
}

std::string DirName(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Six characters for a temporary's name, different on every call of the
// process and unlikely to meet those of another process.
std::string TempSuffix() {
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static std::atomic<uint64_t> counter{0};
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t x = (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
               (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  std::string suffix(kTempSuffixLength, '0');
  for (char& c : suffix) {
    c = kChars[x % (sizeof kChars - 1)];
    x /= sizeof kChars - 1;
  }
  return suffix;
}

// Writes content over the target from its start and only then cuts it to
// the new length, so a failure part way leaves no shorter file than before.
int RewriteInPlace(int dirFd, const std::string& name, const std::string& content, bool sync) {
  if (int e = Injected("rewrite")) return e;
  UniqueFd fd = OpenAtFd(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd.valid()) return errno;
  int rc = WriteAll(fd.get(), content);
  if (rc == 0 && ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) rc = errno;
  if (rc == 0 && sync && fsync(fd.get()) != 0) rc = errno;
  const int closed = fd.Close();
  return rc != 0 ? rc : closed;
}

// ReplaceFileAt; with syncDirectory false the directory is left unsynced.
// *renamed tells whether the new file was renamed into place (and not
// written over the old one).
int Replace(int dirFd, const std::string& name, const std::string& content,
            const FileReplacement& how, bool syncDirectory, bool* renamed) {
  *renamed = false;
  struct stat st;
  bool exists = false;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    exists = true;
    if (S_ISLNK(st.st_mode)) {
      if (how.link == LinkAtTarget::kRefuse) return ELOOP;
      if (fstatat(dirFd, name.c_str(), &st, 0) != 0) return errno == ENOENT ? ELOOP : errno;
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return ELOOP;
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EEXIST;
  } else if (errno != ENOENT) {
    return errno;
  }
  const mode_t mode = exists ? (st.st_mode & 07777) : how.newFileMode;

  if (int e = Injected("create")) return e;
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; !fd.valid() && attempt < 100; ++attempt) {
    temp = "." + name + kTempInfix + TempSuffix();
    fd = OpenAtFd(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd.valid() || errno == EEXIST) continue;
    // A read-only directory over a target that is writable on its own.
    if (errno == EROFS && exists && how.rewriteInPlace) {
      return RewriteInPlace(dirFd, name, content, how.sync);
    }
    return errno;
  }
  if (!fd.valid()) return EEXIST;

  int rc = 0;
  auto step = [&](const char* what, auto&& action) {
    if (rc != 0) return;
    rc = Injected(what);
    if (rc == 0) rc = action();
  };
  step("write", [&] { return WriteAll(fd.get(), content); });
  step("fsync", [&] { return !how.sync || fsync(fd.get()) == 0 ? 0 : errno; });
  step("chmod", [&] { return fchmod(fd.get(), mode) == 0 ? 0 : errno; });
  step("chown", [&] {
    // The temporary is the process's own; only another owner is given back.
    struct stat own;
    if (!exists) return 0;
    if (fstat(fd.get(), &own) != 0) return errno;
    if (own.st_uid == st.st_uid && own.st_gid == st.st_gid) return 0;
    return fchown(fd.get(), st.st_uid, st.st_gid) == 0 ? 0 : errno;
  });
  // A failed close can be the first report of a failed write.
  const int closed = fd.Close();
  step("close", [&] { return closed; });
  step("rename",
       [&] { return renameat(dirFd, temp.c_str(), dirFd, name.c_str()) == 0 ? 0 : errno; });
  if (rc == 0) {
    *renamed = true;
    if (how.sync && syncDirectory) fsync(dirFd);
    return 0;
  }
  unlinkat(dirFd, temp.c_str(), 0);
  // A file mounted over the target cannot be renamed over; its content is
  // written into it instead.
  if (rc == EBUSY && how.rewriteInPlace) return RewriteInPlace(dirFd, name, content, how.sync);
  return rc;
}

}  // namespace

int ReplaceFileAt(int dirFd, const std::string& name, const std::string& content,
                  const FileReplacement& how) {
  bool renamed = false;
  return Replace(dirFd, name, content, how, true, &renamed);
}

int ReplaceFile(const std::string& path, const std::string& content, const FileReplacement& how) {
  if (how.syncLater != nullptr) how.syncLater->clear();
  std::string target = path;
  int rc = Injected("resolve");
  if (rc == 0 && how.link == LinkAtTarget::kFollow) rc = ResolveLinks(path, &target);
  if (rc != 0) return rc;
  const std::string directory = DirName(target);
  UniqueFd dir = OpenFd(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir.valid()) return errno;
  bool renamed = false;
  rc = Replace(dir.get(), BaseName(target), content, how, how.syncLater == nullptr, &renamed);
  if (renamed && how.sync && how.syncLater != nullptr) *how.syncLater = directory;
  return rc;
}

int ResolveLinks(const std::string& path, std::string* target) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      *target = current;
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      *target = current;
      return 0;
    }
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = readlink(current.c_str(), buf.data(), PATH_MAX);
    if (n <= 0) return n < 0 ? errno : ENOENT;
    const std::string link(buf.data(), static_cast<size_t>(n));
    current = link[0] == '/' ? link : DirName(current) + "/" + link;
  }
  return ELOOP;
}

void SyncDirectory(const std::string& path) {
  if (path.empty()) return;
  UniqueFd dir = OpenFd(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.valid()) fsync(dir.get());
}

int RemoveStaleTemporaries(const std::string& path) {
  std::string target;
  if (ResolveLinks(path, &target) != 0) return 0;
  const std::string prefix = "." + BaseName(target) + kTempInfix;
  DIR* d = opendir(DirName(target).c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (const dirent* e = readdir(d)) {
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

void SetFileReplaceFaultHook(FileReplaceFaultHook hook) { Hook() = std::move(hook); }

}  // namespace pbba::detail
