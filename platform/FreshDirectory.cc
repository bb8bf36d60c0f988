#include "pbba/platform/FreshDirectory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Posix.h"

namespace pbba {
namespace {

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // With the error_code overload a failed removal is not thrown, which matters because the
  // destructor calls this.
  std::filesystem::remove_all(path, ec);
}

// The process's umask, as the kernel shows it. umask(2) reads it only by
// setting it, and in that moment every file another thread creates would
// get a umask of 0 (world-writable configuration files and logs).
bool UmaskFromStatus(mode_t* mask) {
  detail::UniqueFd fd = detail::OpenRegularFile("/proc/self/status");
  std::string status;
  if (!fd.valid() || detail::ReadAllBounded(fd.get(), 1 << 16, &status) != 0) return false;
  const char kKey[] = "\nUmask:";
  const size_t at = status.find(kKey);
  if (at == std::string::npos) return false;
  const char* digits = status.c_str() + at + sizeof kKey - 1;
  char* end = nullptr;
  const unsigned long value = strtoul(digits, &end, 8);
  if (end == digits || value > 0777) return false;
  *mask = static_cast<mode_t>(value);
  return true;
}

mode_t CurrentUmask() {
  mode_t mask = 0;
  if (UmaskFromStatus(&mask)) return mask;
  // A kernel without the field: read it by setting it.
  mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

FreshDirectory::FreshDirectory(const std::string& target, uint32_t mode)
    : m_sTarget(target), m_sPath(target) {
  // Without its trailing slashes "/a/b/" gives "/a/b.new.XXXXXX", a sibling on which rename can
  // work, instead of a child of the target.
  std::string base = target;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  m_sTarget = base;
  m_sPath = base;
  std::vector<char> name(base.begin(), base.end());
  const char suffix[] = ".new.XXXXXX";
  // sizeof counts the terminating null, which mkdtemp needs.
  name.insert(name.end(), suffix, suffix + sizeof suffix);
  if (mkdtemp(name.data()) == nullptr) {
    m_sError = "cannot make a directory next to " + base + ": " + detail::ErrnoText(errno);
    return;
  }
  m_sPath = name.data();
  m_bMade = true;
  // mkdtemp creates the directory with mode 0700, and chmod ignores the umask, so it is applied by
  // hand: 0777 under umask 022 becomes 0755.
  chmod(m_sPath.c_str(), static_cast<mode_t>(mode) & ~CurrentUmask());
}

FreshDirectory::~FreshDirectory() {
  // Committed, the name is the old content's until Commit removed it; a
  // store still bound to the name (a manager over path()) may make it again
  // after that, empty or not. Neither the uncommitted nor such a late
  // directory may outlive the swap.
  if (m_bMade) RemoveTree(m_sPath);
}

int FreshDirectory::Commit() {
  if (!m_bMade || m_bCommitted) return 0;
  struct stat st;
  // lstat does not follow links, so even a dangling link counts as an existing target.
  if (lstat(m_sTarget.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      const int error = errno;
      m_sError = "cannot look at " + m_sTarget + ": " + detail::ErrnoText(error);
      return error;
    }
    if (rename(m_sPath.c_str(), m_sTarget.c_str()) != 0) {
      const int error = errno;
      m_sError = "cannot rename " + m_sPath + " to " + m_sTarget + ": " + detail::ErrnoText(error);
      return error;
    }
    m_bCommitted = true;
    return 0;
  }
  // After the exchange the old snapshot sits under the new directory's name.
  if (renameat2(AT_FDCWD, m_sPath.c_str(), AT_FDCWD, m_sTarget.c_str(), RENAME_EXCHANGE) == 0) {
    m_bCommitted = true;
    RemoveTree(m_sPath);
    return 0;
  }
  // Only these two errors lead to the fallback; after others the target is still in place.
  if (errno != EINVAL && errno != ENOSYS) {
    const int error = errno;
    m_sError =
        "cannot exchange " + m_sPath + " with " + m_sTarget + ": " + detail::ErrnoText(error);
    return error;
  }
  // A file system without the exchange: two renames, with a moment in which
  // the target does not exist.
  std::string old = m_sTarget + ".old.XXXXXX";
  std::vector<char> oldName(old.begin(), old.end());
  oldName.push_back('\0');
  // The empty directory reserves a unique name, and rename may replace an empty directory with
  // another directory.
  if (mkdtemp(oldName.data()) == nullptr || rename(m_sTarget.c_str(), oldName.data()) != 0) {
    const int error = errno;
    if (oldName.data()[0] != '\0') rmdir(oldName.data());
    m_sError = "cannot move " + m_sTarget + " aside: " + detail::ErrnoText(error);
    return error;
  }
  if (rename(m_sPath.c_str(), m_sTarget.c_str()) != 0) {
    const int error = errno;
    // Puts the old directory back; errno was saved first because this call can change it.
    rename(oldName.data(), m_sTarget.c_str());
    m_sError = "cannot rename " + m_sPath + " to " + m_sTarget + ": " + detail::ErrnoText(error);
    return error;
  }
  m_bCommitted = true;
  RemoveTree(oldName.data());
  return 0;
}

}  // namespace pbba
