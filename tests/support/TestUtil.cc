#include "support/TestUtil.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <pbba/platform/SystemPaths.h>
#include <pbba/platform/ZNPlatformInfo.h>

#include "platform/LogDirectory.h"

namespace pbba::test {

TempDir::TempDir(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable, NUL-terminated copy; the
  // buffer then holds the real path.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  m_path = buffer.data();
}

TempDir::~TempDir() { RemoveTree(m_path); }

std::string TempDir::Join(const std::string& relative) const { return m_path + "/" + relative; }

bool WriteFile(const std::string& path, const std::string& content) {
  // A failure to create the parents surfaces as the open failing below.
  std::error_code ignored;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << content;
  // Closing flushes buffered data, so a late write error, such as a full disk, still reaches the
  // state tested next.
  out.close();
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void RemoveTree(const std::string& path) {
  if (path.empty() || path == "/") return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value, bool unset) : m_name(name) {
  const char* previous = getenv(name.c_str());
  m_hadValue = previous != nullptr;
  if (m_hadValue) m_previous = previous;
  if (unset) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value.c_str(), 1);
  }
  detail::RereadLogDirectory();
}

ScopedEnv::~ScopedEnv() {
  if (m_hadValue) {
    setenv(m_name.c_str(), m_previous.c_str(), 1);
  } else {
    unsetenv(m_name.c_str());
  }
  detail::RereadLogDirectory();
}

ScopedSystemRoot::ScopedSystemRoot(const std::string& root) : m_previous(SetSystemRoot(root)) {}
ScopedSystemRoot::~ScopedSystemRoot() { SetSystemRoot(m_previous); }

ScopedRegistryPath::ScopedRegistryPath(const std::string& path)
    : m_previous(SetRegistryPath(path)) {}
ScopedRegistryPath::~ScopedRegistryPath() { SetRegistryPath(m_previous); }

}  // namespace pbba::test
