#include "pbba/platform/EvDebug.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <pbba/platform/ZNPlatformInfo.h>

#include "platform/LogDirectory.h"
#include "platform/Posix.h"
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
  if (dir.empty() || detail::MakeDirectories(dir, 0755) != 0) return false;
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A line as the file and the journal show it after their own time and
// process id: "[L0] Function::Name: message" ("[ERR]" for error lines).
std::string LineText(const LogLine& line) {
  std::string text = line.level == kLogErrorLevel ? std::string("[ERR] ")
                                                  : "[L" + std::to_string(line.level) + "] ";
  text += line.function;
  text += ": ";
  text += line.message;
  return text;
}

// The file sets of processes that have ended are pruned when a process opens
// its own file: the newest kKeptEndedSets are kept as long as together they
// hold at most kKeptEndedBytes, so the directory stays bounded however many
// set-up runs there are. A set is "<name>.<pid>.log" with its rotated files
// "<name>.<pid>.<n>.log"; the sets of running processes are never touched.
constexpr size_t kKeptEndedSets = 20;
constexpr uint64_t kKeptEndedBytes = uint64_t{256} << 20;

// The set a file name belongs to ("<name>.<pid>"), or "" for any other file.
std::string SetOfLogFile(const std::string& file, pid_t* pid) {
  const size_t suffix = file.size() >= 4 ? file.size() - 4 : std::string::npos;
  if (suffix == std::string::npos || file.compare(suffix, 4, ".log") != 0) return "";
  std::string stem = file.substr(0, suffix);
  auto allDigits = [](const std::string& text) {
    return !text.empty() && text.size() <= 10 &&
           text.find_first_not_of("0123456789") == std::string::npos;
  };
  size_t dot = stem.rfind('.');
  if (dot == std::string::npos) return "";
  std::string last = stem.substr(dot + 1);
  if (!allDigits(last)) return "";
  // "<name>.<pid>.<n>": the pid is the word before the rotation number.
  size_t before = stem.rfind('.', dot - 1);
  if (before != std::string::npos && dot > 0 &&
      allDigits(stem.substr(before + 1, dot - before - 1))) {
    last = stem.substr(before + 1, dot - before - 1);
    stem.resize(dot);
  }
  *pid = static_cast<pid_t>(std::strtol(last.c_str(), nullptr, 10));
  return stem;
}

bool ProcessRuns(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

void PruneEndedLogSets(const std::string& dir, pid_t self) {
  struct Set {
    std::vector<std::string> files;
    uint64_t bytes = 0;
    time_t newest = 0;
    bool running = false;
  };
  std::map<std::string, Set> sets;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const struct dirent* entry = readdir(d)) {
    const std::string file = entry->d_name;
    pid_t pid = 0;
    const std::string set = SetOfLogFile(file, &pid);
    if (set.empty()) continue;
    struct stat st;
    if (fstatat(dirfd(d), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    Set& s = sets[set];
    if (s.files.empty()) s.running = pid == self || ProcessRuns(pid);
    s.files.push_back(file);
    s.bytes += static_cast<uint64_t>(st.st_size);
    s.newest = std::max(s.newest, st.st_mtime);
  }
  std::vector<Set*> ended;
  for (auto& [name, set] : sets) {
    if (!set.running) ended.push_back(&set);
  }
  std::sort(ended.begin(), ended.end(),
            [](const Set* a, const Set* b) { return a->newest > b->newest; });
  uint64_t kept = 0;
  for (size_t i = 0; i < ended.size(); ++i) {
    kept += ended[i]->bytes;
    if (i < kKeptEndedSets && kept <= kKeptEndedBytes) continue;
    for (const std::string& file : ended[i]->files) unlinkat(dirfd(d), file.c_str(), 0);
  }
  closedir(d);
}

// One spdlog rotating file per (directory, log name, process), each line
//   2026-12-18 10:24:15.123456 [pid] [L0] Function::Name: message
// A file that cannot be opened is remembered as such for a while, so an
// unwritable directory costs one failed attempt per interval, not one per
// line, and a directory that appears later is used from then on.
class FileLogSink : public LogSink {
 public:
  void Write(const LogLine& line) override {
    spdlog::logger* logger = LoggerFor(line, getpid());
    if (logger != nullptr) logger->log(Level(line), LineText(line));
  }

  void RereadDirectory() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bDirRead = false;
  }

 private:
  static spdlog::level::level_enum Level(const LogLine& line) {
    return line.level == kLogErrorLevel ? spdlog::level::err : spdlog::level::info;
  }

  // The logger of the line's file, opened when needed; null when the file
  // cannot be opened.
  spdlog::logger* LoggerFor(const LogLine& line, pid_t pid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The environment is read here, under the lock, at the first line
    // (and after RereadLogDirectory), never once per line.
    if (!m_bDirRead) {
      const char* env = getenv("PBBA_LOG_DIR");
      m_sDir = (env != nullptr && *env != '\0') ? env : kDefaultLogDir;
      m_bDirRead = true;
      m_pLast = nullptr;
    }
    // A run of lines to one file (the usual case: every object logs under
    // one name) finds it without building its path.
    Entry* entry = m_pLast;
    if (entry == nullptr || pid != m_lastPid || m_sLastName != line.logName) {
      entry = &Find(m_sDir, line.logName, pid);
      m_pLast = entry;
      m_lastPid = pid;
      m_sLastName = line.logName;
    }
    if (!entry->logger) {
      time_t now = time(nullptr);
      if (entry->failedAt == 0 || now - entry->failedAt >= kRetrySeconds) {
        entry->logger = Open(m_sDir, entry->path, entry->name, pid, line);
        entry->failedAt = entry->logger ? 0 : now;
      }
    }
    // Entries are never removed, so the logger outlives this call.
    return entry->logger.get();
  }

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
                                              const std::string& name, pid_t pid,
                                              const LogLine& line) {
    if (!MakeDirs(dir)) return nullptr;
    PruneEndedLogSets(dir, pid);
    try {
      uint64_t maxBytes = uint64_t{line.maxFileMiB == 0 ? 10u : line.maxFileMiB} << 20;
      // spdlog counts the rotated files only; our count includes the current one.
      size_t rotated = line.maxFiles > 1 ? line.maxFiles - 1 : 0;
      // spdlog opens its files without close-on-exec; every command the
      // library starts (from any thread) would otherwise hold them open.
      spdlog::file_event_handlers handlers;
      handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        if (file != nullptr) fcntl(fileno(file), F_SETFD, FD_CLOEXEC);
      };
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, maxBytes, rotated,
                                                                         false, handlers);
      auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
      // The file is the process's own: its id is part of the pattern.
      logger->set_pattern("%Y-%m-%d %H:%M:%S.%f [" + std::to_string(pid) + "] %v");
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

  std::mutex m_mutex;
  bool m_bDirRead = false;
  std::string m_sDir;
  std::map<std::string, Entry> m_loggers;  // by file path
  Entry* m_pLast = nullptr;
  pid_t m_lastPid = 0;
  std::string m_sLastName;
};

// Lines to the system journal, one entry per line: "[L0] Function: message"
// ("[ERR]" for errors) with identifier "pbba"; the journal adds the time
// and the process id. Error lines have priority err, level 0 info, the
// detail levels debug. libsystemd is loaded with the first line, so that
// processes logging to files only never load it; without it the lines are
// dropped, as they are when no journal listens.
class JournalLogSink : public LogSink {
 public:
  void Write(const LogLine& line) override {
    std::call_once(m_once, [this] {
      // Never closed: the journal is written until the process ends.
      void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) return;
      m_send = reinterpret_cast<decltype(&::sd_journal_sendv)>(dlsym(library, "sd_journal_sendv"));
    });
    if (m_send == nullptr) return;
    std::string message = "MESSAGE=" + LineText(line);
    const int priority = line.level == kLogErrorLevel ? LOG_ERR
                         : line.level == 0            ? LOG_INFO
                                                      : LOG_DEBUG;
    char priorityField[16];
    const int priorityLength =
        snprintf(priorityField, sizeof priorityField, "PRIORITY=%d", priority);
    static const char kIdentifier[] = "SYSLOG_IDENTIFIER=pbba";
    struct iovec fields[] = {
        {&message[0], message.size()},
        {priorityField, static_cast<size_t>(priorityLength)},
        {const_cast<char*>(kIdentifier), sizeof kIdentifier - 1},
    };
    // Thread-safe; a journal that does not listen is no failure of ours.
    m_send(fields, 3);
  }

 private:
  std::once_flag m_once;
  decltype(&::sd_journal_sendv) m_send = nullptr;
};

// Both sinks.
class TeeLogSink : public LogSink {
 public:
  TeeLogSink(LogSink* first, LogSink* second) : m_pFirst(first), m_pSecond(second) {}
  void Write(const LogLine& line) override {
    m_pFirst->Write(line);
    m_pSecond->Write(line);
  }

 private:
  LogSink* m_pFirst;
  LogSink* m_pSecond;
};

FileLogSink* FileSink() {
  static FileLogSink* sink = new FileLogSink;
  return sink;
}

LogSink* JournalSink() {
  static LogSink* sink = new JournalLogSink;
  return sink;
}

// The default sink: the files, the journal or both, as $PBBA_LOG_SINK or
// else the registry (section "Log", key "sink") says, decided at the first
// line of the process. While it is being decided (the registry reader may
// log), lines go to the files.
class ChosenLogSink : public LogSink {
 public:
  void Write(const LogLine& line) override { Chosen()->Write(line); }

  static LogSink* SinkFor(const std::string& name) {
    static LogSink* both = new TeeLogSink(FileSink(), JournalSink());
    if (name == "journal") return JournalSink();
    if (name == "both") return both;
    return FileSink();
  }

 private:
  LogSink* Chosen() {
    thread_local bool deciding = false;
    if (deciding) return FileSink();
    std::call_once(m_once, [this] {
      deciding = true;
      m_pChosen = SinkFor(ChosenLogSinkName());
      deciding = false;
    });
    return m_pChosen;
  }

  std::once_flag m_once;
  LogSink* m_pChosen = nullptr;
};

using SinkSeam = detail::Seam<LogSink, ChosenLogSink>;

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

std::string ChosenLogSinkName() {
  const char* env = getenv("PBBA_LOG_SINK");
  std::string name = env != nullptr ? env : "";
  if (name.empty()) {
    try {
      GetRegistry()->GetString("Log", "sink", &name);
    } catch (...) {
      name.clear();
    }
  }
  return name == "journal" || name == "both" ? name : "file";
}

LogSink* LogSinkNamed(const std::string& name) { return ChosenLogSink::SinkFor(name); }

LogSink* DefaultLogSink() { return SinkSeam::Default(); }

LogSink* GetLogSink() { return SinkSeam::Get(); }

LogSink* SetLogSink(LogSink* sink) { return SinkSeam::Set(sink); }

namespace detail {

void RereadLogDirectory() { FileSink()->RereadDirectory(); }

}  // namespace detail

}  // namespace pbba

namespace {

__attribute__((format(printf, 4, 0))) void Emit(const EvDebug& handle, const char* function,
                                                int level, const char* format, va_list args) {
  if (format == nullptr) return;
  try {
    pbba::LogLine line;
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

EvDebug::EvDebug(EvDebugFileInstance* /*instance*/)
    : m_sLogName(pbba::kUnboundLogName), m_uiFileSize(10), m_uiMaxVersion(10) {}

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
