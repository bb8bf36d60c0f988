// Small helpers for tests of every area: temporary directories, files,
// environment variables and the system root.
#ifndef PBBA_TESTS_SUPPORT_TESTUTIL_H_
#define PBBA_TESTS_SUPPORT_TESTUTIL_H_

#include <string>

namespace pbba::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// on destruction. Symbolic links inside are removed, never followed.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "pbba-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return m_path; }
  // path() + "/" + relative.
  std::string Join(const std::string& relative) const;
  // The same as Join, so that paths read as `dir / "name"`.
  std::string operator/(const std::string& relative) const { return Join(relative); }

 private:
  std::string m_path;
};

// Writes content to path (binary, truncating), creating missing parent
// directories. Returns false on failure.
bool WriteFile(const std::string& path, const std::string& content);
// The whole content of path; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Whether anything is at path; a symbolic link counts itself and is not
// followed.
bool Exists(const std::string& path);
// Whether a directory is at path; a symbolic link is not followed.
bool IsDir(const std::string& path);
// Removes path and, for a directory, everything below it.
void RemoveTree(const std::string& path);

// Sets (or, with unset = true, removes) an environment variable for the
// guard's lifetime and restores the previous state afterwards. The log
// directory, which the library reads once, is read again after each change.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value, bool unset = false);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string m_name;
  bool m_hadValue;
  std::string m_previous;
};

// Maps system paths under root for the guard's lifetime.
class ScopedSystemRoot {
 public:
  explicit ScopedSystemRoot(const std::string& root);
  ScopedSystemRoot(const ScopedSystemRoot&) = delete;
  ScopedSystemRoot& operator=(const ScopedSystemRoot&) = delete;
  ~ScopedSystemRoot();

 private:
  std::string m_previous;
};

// Points the default registry at path for the guard's lifetime.
class ScopedRegistryPath {
 public:
  explicit ScopedRegistryPath(const std::string& path);
  ScopedRegistryPath(const ScopedRegistryPath&) = delete;
  ScopedRegistryPath& operator=(const ScopedRegistryPath&) = delete;
  ~ScopedRegistryPath();

 private:
  std::string m_previous;
};

}  // namespace pbba::test

#endif  // PBBA_TESTS_SUPPORT_TESTUTIL_H_
