/*
 * Looks up text settings by section and key in an INI-style file. A lookup goes from
 * ZNPlatformInfo::getString to the current Registry; the file-backed one works out the path anew,
 * takes the parsed text from its cache or reads and parses the file, then scans the entries in
 * file order. Lines the parser rejects become problems that are logged while the other lines still
 * count. The path override, the problem log and the cache are shared between callers, each behind
 * its own mutex.
 */
#include "pbba/platform/ZNPlatformInfo.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <pbba/platform/EvDebug.h>

#include "platform/Posix.h"
#include "platform/RegistryText.h"
#include "platform/Seam.h"

namespace pbba {
namespace {

constexpr const char* kDefaultRegistryPath = "/etc/pbba/registry.ini";

// An empty path means that no override is set.
struct PathSetting {
  std::mutex mutex;
  std::string path;
};

// The object is not deleted, so code that runs during static destruction can still take the mutex.
PathSetting& Setting() {
  static PathSetting* setting = new PathSetting;
  return *setting;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Strip(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The value up to an inline comment: ";" after a blank.
std::string_view CutComment(std::string_view value) {
  // Starts at 1 because the character before is looked at; a ';' that opens the value therefore
  // stays. "a;b ; c" gives "a;b": the first ';' follows a letter, the second a blank.
  for (size_t i = 1; i < value.size(); ++i) {
    if (value[i] == ';' && IsBlank(value[i - 1])) return Strip(value.substr(0, i));
  }
  return value;
}

// The whole file, or false with errno set when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* text) {
  FILE* file = fopen(path.c_str(), "rbe");
  if (file == nullptr) return false;
  char buffer[8192];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, got);
  const bool failed = ferror(file) != 0;
  // Saved before fclose, which may overwrite errno.
  const int error = errno;
  fclose(file);
  if (failed) errno = error != 0 ? error : EIO;
  return !failed;
}

// Problems of a file are logged when its text is first seen, not on every
// lookup: a run reads the registry once per setting.
class ProblemLog {
 public:
  void Report(const std::string& path, const std::string& text,
              const std::vector<detail::RegistryProblem>& problems) {
    const size_t digest = std::hash<std::string>()(text);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Just the last path and digest are remembered. A text without problems is recorded too, so
      // a file that is mended and then broken in the same way is logged again.
      if (m_bLogged && m_sPath == path && m_digest == digest) return;
      m_bLogged = true;
      m_sPath = path;
      m_digest = digest;
    }
    for (const detail::RegistryProblem& problem : problems) {
      Log().Error(kFunction, "Registry file [%s] line %zu could not be read (%s); it is skipped",
                  path.c_str(), problem.line, problem.reason);
    }
  }

  void ReportUnreadable(const std::string& path, int error) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Digest 0 stands for a file that could not be read. The error is not compared, so a
      // repeated failure on the same path stays quiet even if its cause changes.
      if (m_bLogged && m_sPath == path && m_digest == 0) return;
      m_bLogged = true;
      m_sPath = path;
      m_digest = 0;
    }
    Log().Error(kFunction, "Registry file [%s] could not be read: %s", path.c_str(),
                detail::ErrnoText(error).c_str());
  }

 private:
  static constexpr const char* kFunction = "ZNPlatformInfo::getString";

  static EvDebug& Log() {
    static EvDebug* log = [] {
      auto* handle = new EvDebug;
      handle->initialize(nullptr, EvDebug::getLogId("ZNPBBA"), 0, false, "");
      return handle;
    }();
    return *log;
  }

  std::mutex m_mutex;
  bool m_bLogged = false;
  std::string m_sPath;
  size_t m_digest = 0;
};

ProblemLog& Problems() {
  static ProblemLog* log = new ProblemLog;
  return *log;
}

// The file is parsed once and kept while it stays the same file with the
// same size and times: a run asks for a setting once per device and step,
// and a boot sweep of many devices would otherwise open and parse the file
// hundreds of times. A text whose modification time is within a second of
// when it was read is read again on the next lookup: file times tick
// coarsely, so a change in the same tick would keep size and times.
class IniRegistry : public Registry {
 public:
  bool GetString(const std::string& section, const std::string& key, std::string* value) override {
    const std::string path = RegistryPath();
    std::shared_ptr<const detail::RegistryText> parsed = Parsed(path);
    if (!parsed) return false;
    // The first match wins when a key occurs twice in a section. The shared pointer keeps the
    // entries alive if another thread replaces the cached text meanwhile.
    for (const detail::RegistryEntry& entry : parsed->entries) {
      if (entry.section == section && entry.key == key) {
        if (value != nullptr) *value = entry.value;
        return true;
      }
    }
    return false;
  }

 private:
  // The inode reveals a file replaced by a rename, and the change time a rewrite whose
  // modification time was set back.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{}, changed{};
    bool operator==(const Identity& o) const {
      return device == o.device && inode == o.inode && size == o.size &&
             modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
             changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
  };

  std::shared_ptr<const detail::RegistryText> Parsed(const std::string& path) {
    struct stat st;
    // The stat comes before the read: if the file changes in between, the older identity is stored
    // with the newer text, and the next lookup sees a difference and reads again.
    const bool known = stat(path.c_str(), &st) == 0;
    Identity now;
    if (known) {
      now = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_parsed && m_sPath == path && m_identity == now && m_bSettled) return m_parsed;
    }
    std::string text;
    if (!ReadWholeFile(path, &text)) {
      // A missing file is not logged; its settings just count as not found.
      if (errno != ENOENT) Problems().ReportUnreadable(path, errno);
      return nullptr;
    }
    auto parsed = std::make_shared<const detail::RegistryText>(detail::ParseRegistryText(text));
    Problems().Report(path, text, parsed->problems);
    if (known) {
      timespec clock{};
      clock_gettime(CLOCK_REALTIME, &clock);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_sPath = path;
      m_identity = now;
      m_parsed = parsed;
      // Whole seconds are compared, so a file modified at 100 is unsettled when read at 101 and
      // settled at 102. A time in the future gives a negative difference and stays unsettled.
      m_bSettled = clock.tv_sec - now.modified.tv_sec > 1 && clock.tv_sec - now.changed.tv_sec > 1;
    }
    return parsed;
  }

  std::mutex m_mutex;
  std::string m_sPath;
  Identity m_identity;
  bool m_bSettled = false;
  std::shared_ptr<const detail::RegistryText> m_parsed;
};

using RegistrySeam = detail::Seam<Registry, IniRegistry>;

}  // namespace

namespace detail {

RegistryText ParseRegistryText(std::string_view text) {
  RegistryText result;
  std::string section;
  bool sectionKnown = true;  // false after a section line that could not be read
  bool afterKey = false;     // an indented line now continues a value
  size_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // A UTF-8 byte order mark would otherwise hide the '[' or become part of the first key.
    if (number == 1 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    std::string_view line = Strip(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.find('\0') != std::string_view::npos) {
      result.problems.push_back({number, "it holds a NUL byte"});
      continue;
    }
    // Tested before sections and keys: below "a = 1", an indented "b = 2" makes no entry, and a
    // keeps the value "1".
    if (afterKey && IsBlank(raw.front())) continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        result.problems.push_back({number, "its section name has no closing ']'"});
        // Keys below are then reported instead of being filed under the previous section.
        sectionKnown = false;
        afterKey = false;
        continue;
      }
      section.assign(line.substr(1, close - 1));
      sectionKnown = true;
      afterKey = false;
      continue;
    }
    // The earlier of the two separators splits the line: "a:b=c" gives key "a" and value "b=c".
    size_t separator = line.find_first_of("=:");
    if (separator == std::string_view::npos) {
      result.problems.push_back(
          {number, "it is neither a section, a 'key = value' pair nor a comment"});
      continue;
    }
    std::string_view key = Strip(line.substr(0, separator));
    if (key.empty()) {
      result.problems.push_back({number, "it has no key before its '=' or ':'"});
      continue;
    }
    if (!sectionKnown) {
      result.problems.push_back({number, "the section line above it could not be read"});
      continue;
    }
    std::string_view value = CutComment(Strip(line.substr(separator + 1)));
    result.entries.push_back({section, std::string(key), std::string(value), number});
    afterKey = true;
  }
  return result;
}

}  // namespace detail

Registry* DefaultRegistry() { return RegistrySeam::Default(); }

Registry* GetRegistry() { return RegistrySeam::Get(); }

Registry* SetRegistry(Registry* registry) { return RegistrySeam::Set(registry); }

// Returns the earlier override so that a caller can restore it; an empty path hands the choice
// back to RegistryPath's fallbacks.
std::string SetRegistryPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(Setting().mutex);
  std::string previous = Setting().path;
  Setting().path = path;
  return previous;
}

// The override comes first, then a non-empty PBBA_REGISTRY, then the default path.
std::string RegistryPath() {
  {
    std::lock_guard<std::mutex> lock(Setting().mutex);
    if (!Setting().path.empty()) return Setting().path;
  }
  const char* env = getenv("PBBA_REGISTRY");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultRegistryPath;
}

}  // namespace pbba

ZNPlatformInfo::ZNPlatformInfo() = default;

// Returns 1 when the key is found, even with an empty value, and 0 otherwise, exceptions included.
// On 0 *value is left as it was; a null value just tests for the key.
int ZNPlatformInfo::getString(const std::string& section, const std::string& key,
                              std::string* value) {
  try {
    std::string found;
    if (!pbba::GetRegistry()->GetString(section, key, &found)) return 0;
    if (value != nullptr) *value = found;
    return 1;
  } catch (...) {
    return 0;
  }
}
