// Small helpers for the foundation tests: a scratch directory removed at the
// end of each test and a log sink that keeps every line in memory.
#ifndef PBBA_TESTS_FOUNDATION_FOUNDATION_TEST_UTIL_H_
#define PBBA_TESTS_FOUNDATION_FOUNDATION_TEST_UTIL_H_

#include <pbba/platform/EvDebug.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pbba::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pbba-foundation-XXXXXX");
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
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

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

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
