#include <errno.h>
#include <pbba/platform/EvDebug.h>
#include <pthread.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Seam.h"

namespace pbba {
namespace {

constexpr const char* kUnboundLogName = "pbba";
constexpr const char* kDefaultLogDir = "/var/log/pbba";

// Log names by id; ids are index + 1.
struct LogIds {
  std::mutex mutex;
  std::vector<std::string> names;
};

LogIds& Ids() {
  static LogIds* ids = new LogIds;
  return *ids;
}

bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The process id in log file names and lines. getpid() is a system call,
// so it is read once and again in the child of every fork().
std::atomic<pid_t> g_pid{0};

void RefreshPid() { g_pid.store(getpid(), std::memory_order_relaxed); }

pid_t CurrentPid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, RefreshPid); });
  RefreshPid();
  return g_pid.load(std::memory_order_relaxed);
}

// One file line without its line feed:
//   2026-12-18 10:24:15.123456 [pid] [L0] Function::Name: message
// ("[ERR]" for error lines). The date and time down to the second are
// formatted once per second and thread.
void FormatFileLine(const LogLine& line, pid_t pid, std::string* out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  thread_local time_t cachedSecond = -1;
  thread_local char secondText[32];
  thread_local size_t secondLength = 0;
  if (now.tv_sec != cachedSecond) {
    struct tm local;
    secondLength = 0;
    if (localtime_r(&now.tv_sec, &local) != nullptr) {
      secondLength = strftime(secondText, sizeof secondText, "%Y-%m-%d %H:%M:%S.", &local);
    }
    cachedSecond = now.tv_sec;
  }
  char micros[6];
  long value = now.tv_nsec / 1000;
  for (int i = 5; i >= 0; --i, value /= 10) micros[i] = static_cast<char>('0' + value % 10);
  char pidText[16];
  const size_t pidLength =
      static_cast<size_t>(std::to_chars(pidText, pidText + sizeof pidText, pid).ptr - pidText);
  char levelText[24];
  size_t levelLength = 0;
  if (line.level == kLogErrorLevel) {
    memcpy(levelText, "[ERR] ", 6);
    levelLength = 6;
  } else {
    memcpy(levelText, "[L", 2);
    char* end = std::to_chars(levelText + 2, levelText + sizeof levelText - 2, line.level).ptr;
    memcpy(end, "] ", 2);
    levelLength = static_cast<size_t>(end + 2 - levelText);
  }

  // Sized once, then filled piece by piece.
  const size_t length = secondLength + sizeof micros + 2 + pidLength + 2 + levelLength +
                        line.function.size() + 2 + line.message.size();
  out->resize(length);
  char* p = &(*out)[0];
  auto put = [&p](const char* data, size_t size) {
    memcpy(p, data, size);
    p += size;
  };
  put(secondText, secondLength);
  put(micros, sizeof micros);
  put(" [", 2);
  put(pidText, pidLength);
  put("] ", 2);
  put(levelText, levelLength);
  put(line.function.data(), line.function.size());
  put(": ", 2);
  put(line.message.data(), line.message.size());
}

// One spdlog rotating file per (directory, log name, process). A file that
// cannot be opened is remembered as such for a while, so an unwritable
// directory costs one failed attempt per interval, not one per line, and a
// directory that appears later is used from then on. The file of the last
// line is remembered, so that a run of lines to the same file (the usual
// case: every object logs under one name) skips the lookup.
class FileLogSink : public LogSink {
 public:
  void Write(const LogLine& line) override {
    const char* env = getenv("PBBA_LOG_DIR");
    const char* dir = (env != nullptr && *env != '\0') ? env : kDefaultLogDir;
    const pid_t pid = CurrentPid();

    spdlog::logger* logger = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Entry* entry = m_pLast;
      if (entry == nullptr || pid != m_lastPid || m_sLastDir != dir ||
          m_sLastName != line.logName) {
        entry = &Find(dir, line.logName, pid);
        m_pLast = entry;
        m_lastPid = pid;
        m_sLastDir = dir;
        m_sLastName = line.logName;
      }
      if (!entry->logger) {
        time_t now = time(nullptr);
        if (entry->failedAt == 0 || now - entry->failedAt >= kRetrySeconds) {
          entry->logger = Open(dir, entry->path, entry->name, line);
          entry->failedAt = entry->logger ? 0 : now;
        }
      }
      // Entries are never removed, so the logger outlives this call.
      logger = entry->logger.get();
    }
    if (logger == nullptr) return;

    // The whole line is formatted here, once; spdlog appends the line feed
    // and does the file work (rotation, writing).
    thread_local std::string text;
    FormatFileLine(line, pid, &text);
    logger->log(line.level == kLogErrorLevel ? spdlog::level::err : spdlog::level::info,
                spdlog::string_view_t(text.data(), text.size()));
    if (text.capacity() > kKeptCapacity) std::string().swap(text);
  }

 private:
  struct Entry {
    std::string path;
    std::string name;
    std::shared_ptr<spdlog::logger> logger;
    time_t failedAt = 0;
  };

  Entry& Find(const std::string& dir, const std::string& logName, pid_t pid) {
    std::string name = logName.empty() ? kUnboundLogName : logName;
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    std::string path = dir + "/" + name + "." + std::to_string(pid) + ".log";
    Entry& entry = m_loggers[path];
    if (entry.path.empty()) {
      entry.path = path;
      entry.name = name;
    }
    return entry;
  }

  static std::shared_ptr<spdlog::logger> Open(const std::string& dir, const std::string& path,
                                              const std::string& name, const LogLine& line) {
    if (!MakeDirs(dir)) return nullptr;
    try {
      uint64_t maxBytes = uint64_t{line.maxFileMiB == 0 ? 10u : line.maxFileMiB} << 20;
      // spdlog counts the rotated files only; our count includes the current one.
      size_t rotated = line.maxFiles > 1 ? line.maxFiles - 1 : 0;
      auto sink =
          std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, maxBytes, rotated, false);
      auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
      logger->set_pattern("%v");  // see FormatFileLine
      logger->set_level(spdlog::level::trace);
      // Lines must be on disk when a set-up step crashes or is killed.
      logger->flush_on(spdlog::level::trace);
      logger->set_error_handler([](const std::string&) {});
      return logger;
    } catch (...) {
      return nullptr;
    }
  }

  static constexpr time_t kRetrySeconds = 30;
  static constexpr size_t kKeptCapacity = 64 * 1024;

  std::mutex m_mutex;
  std::map<std::string, Entry> m_loggers;  // by file path
  Entry* m_pLast = nullptr;
  pid_t m_lastPid = 0;
  std::string m_sLastDir;
  std::string m_sLastName;
};

using SinkSeam = detail::Seam<LogSink, FileLogSink>;

// Formats without a length limit: one pass into a stack buffer, a second
// into a string of the exact size when the first was too small.
__attribute__((format(printf, 2, 0))) bool FormatMessage(std::string* out, const char* format,
                                                         va_list args) {
  char buffer[1024];
  va_list copy;
  va_copy(copy, args);
  int needed = vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (needed < 0) return false;
  if (static_cast<size_t>(needed) < sizeof buffer) {
    out->assign(buffer, static_cast<size_t>(needed));
    return true;
  }
  out->resize(static_cast<size_t>(needed) + 1);
  va_copy(copy, args);
  int written = vsnprintf(&(*out)[0], out->size(), format, copy);
  va_end(copy);
  if (written < 0) return false;
  out->resize(static_cast<size_t>(written));
  return true;
}

}  // namespace

LogSink::~LogSink() = default;

LogSink* DefaultLogSink() { return SinkSeam::Default(); }

LogSink* GetLogSink() { return SinkSeam::Get(); }

LogSink* SetLogSink(LogSink* sink) { return SinkSeam::Set(sink); }

}  // namespace pbba

namespace {

// Every line of a thread is built in the same LogLine, so its strings keep
// their capacity from line to line. A sink that logs from inside Write gets
// a fresh one.
struct LineScratch {
  pbba::LogLine line;
  bool busy = false;
};

class ScratchLine {
 public:
  ScratchLine() {
    thread_local LineScratch scratch;
    if (!scratch.busy) {
      scratch.busy = true;
      m_pScratch = &scratch;
      m_pLine = &scratch.line;
    } else {
      m_pOwn.reset(new pbba::LogLine);
      m_pLine = m_pOwn.get();
    }
  }
  ~ScratchLine() {
    if (m_pScratch == nullptr) return;
    // A huge message is not kept for the rest of the thread's life.
    if (m_pScratch->line.message.capacity() > kKeptCapacity) {
      std::string().swap(m_pScratch->line.message);
    }
    m_pScratch->busy = false;
  }
  ScratchLine(const ScratchLine&) = delete;
  ScratchLine& operator=(const ScratchLine&) = delete;
  pbba::LogLine& get() { return *m_pLine; }

 private:
  static constexpr size_t kKeptCapacity = 64 * 1024;

  LineScratch* m_pScratch = nullptr;
  std::unique_ptr<pbba::LogLine> m_pOwn;
  pbba::LogLine* m_pLine = nullptr;
};

__attribute__((format(printf, 4, 0))) void Emit(const EvDebug& handle, const char* function,
                                                int level, const char* format, va_list args) {
  if (format == nullptr) return;
  try {
    ScratchLine scratch;
    pbba::LogLine& line = scratch.get();
    if (!pbba::FormatMessage(&line.message, format, args)) return;
    line.logName = handle.getLogName();
    line.level = level;
    line.function = function != nullptr ? function : "";
    line.maxFileMiB = handle.getLogFileSize();
    line.maxFiles = handle.getMaxVersion();
    pbba::GetLogSink()->Write(line);
  } catch (...) {
    // A log line is never worth an operation.
  }
}

}  // namespace

EvDebugFileInstance::EvDebugFileInstance() = default;
EvDebugFileInstance::~EvDebugFileInstance() = default;

EvDebug::EvDebug(EvDebugFileInstance* /*instance*/)
    : m_sLogName(pbba::kUnboundLogName), m_uiFileSize(10), m_uiMaxVersion(10) {}

EvDebug::~EvDebug() = default;

uint32_t EvDebug::getLogId(const std::string& logName) {
  try {
    auto& ids = pbba::Ids();
    std::lock_guard<std::mutex> lock(ids.mutex);
    for (size_t i = 0; i < ids.names.size(); ++i) {
      if (ids.names[i] == logName) return static_cast<uint32_t>(i + 1);
    }
    ids.names.push_back(logName);
    return static_cast<uint32_t>(ids.names.size());
  } catch (...) {
    return 0;
  }
}

void EvDebug::initialize(EvDebugFileInstance* /*instance*/, uint32_t logId, int64_t /*value*/,
                         bool /*flag*/, const std::string& /*text*/) {
  try {
    auto& ids = pbba::Ids();
    std::lock_guard<std::mutex> lock(ids.mutex);
    if (logId >= 1 && logId <= ids.names.size()) m_sLogName = ids.names[logId - 1];
  } catch (...) {
  }
}

void EvDebug::setLogFileSize(uint32_t mebibytes) {
  if (mebibytes != 0) m_uiFileSize = mebibytes;
}

void EvDebug::setMaxVersion(uint32_t files) {
  if (files != 0) m_uiMaxVersion = files;
}

void EvDebug::DebugLvl(const char* function, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(*this, function, level, format, args);
  va_end(args);
}

void EvDebug::Error(const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(*this, function, pbba::kLogErrorLevel, format, args);
  va_end(args);
}
