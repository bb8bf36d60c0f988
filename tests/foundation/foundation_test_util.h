// Small helpers for the foundation tests: a scratch directory removed at the
// end of each test, raw file access, and a log sink that keeps every line in
// memory.
#ifndef PBBA_TESTS_FOUNDATION_FOUNDATION_TEST_UTIL_H_
#define PBBA_TESTS_FOUNDATION_FOUNDATION_TEST_UTIL_H_

#include <pbba/platform/EvDebug.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace pbba::testing {

// A TempDir whose paths read as `dir / "name"`.
class ScratchDir : public pbba::test::TempDir {
 public:
  ScratchDir() : TempDir("pbba-foundation") {}
  std::string operator/(const std::string& name) const { return Join(name); }
};

inline std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteRaw(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool IsDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

using pbba::test::Exists;

// Installs itself as the process log sink for its lifetime.
class CapturedLog : public LogSink {
 public:
  CapturedLog() { previous_ = SetLogSink(this); }
  ~CapturedLog() override { SetLogSink(previous_); }
  void Write(const LogLine& line) override { lines_.push_back(line); }

  const std::vector<LogLine>& lines() const { return lines_; }
  void clear() { lines_.clear(); }
  // Whether some line has this function, level and message.
  bool Has(const std::string& function, int level, const std::string& message) const {
    for (const LogLine& l : lines_)
      if (l.function == function && l.level == level && l.message == message) return true;
    return false;
  }

 private:
  LogSink* previous_ = nullptr;
  std::vector<LogLine> lines_;
};

}  // namespace pbba::testing

#endif  // PBBA_TESTS_FOUNDATION_FOUNDATION_TEST_UTIL_H_
