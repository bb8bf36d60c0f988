// What the fuzz targets share: a check that stops the run, a log sink that
// drops every line, and a scratch directory removed when the run ends.
#ifndef PBBA_TESTS_FUZZ_FUZZSUPPORT_H_
#define PBBA_TESTS_FUZZ_FUZZSUPPORT_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <pbba/platform/EvDebug.h>

namespace pbba::fuzz {

// Stops the run where an input broke what the target expects.
inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Sends the library's log lines nowhere for the rest of the run.
inline void SilenceLog() {
  class NullSink : public LogSink {
   public:
    void Write(const LogLine&) override {}
  };
  static NullSink sink;
  SetLogSink(&sink);
}

// A fresh directory "<prefix>-XXXXXX" under the temporary directory, removed
// with everything in it when the process exits. Call it once per run.
inline std::string ScratchDir(const std::string& prefix) {
  static std::string dir;
  std::string pattern = std::filesystem::temp_directory_path() / (prefix + "-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  dir = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  return dir;
}

}  // namespace pbba::fuzz

#endif  // PBBA_TESTS_FUZZ_FUZZSUPPORT_H_
