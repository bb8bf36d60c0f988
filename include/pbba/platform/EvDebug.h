// Debug log handles and the sink that receives their lines.
//
// Every logging object of the library owns an EvDebug and the
// EvDebugFileInstance it writes through. A handle is cheap: it holds the log
// name and its rotation settings, not a file. All handles that log under the
// same name share one sink file per process, so thousands of records never
// hold thousands of file descriptors.
//
// Lines go to the current pbba::LogSink. The default file sink is an spdlog
// rotating file "<dir>/<logName>.<pid>.log" where <dir> is $PBBA_LOG_DIR, or
// /var/log/pbba when unset (created when missing), read from the environment
// at the first line the process writes to the files. The pid is in the name so
// that concurrent set-up processes never interleave partial lines in one
// file; rotated files get ".1", ".2", ... before ".log". When a process
// opens its file, the file sets of ended processes are pruned to the newest
// 20 holding at most 256 MiB together, so the directory stays bounded; the
// sets of running processes are never removed. Each line reads
//   2026-12-18 10:24:15.123456 [pid] [L0] Function::Name: message
// with "ERR" in place of "L<level>" for Error().
//
// Logging never throws and never changes the outcome of the caller: an
// unwritable directory, an allocation failure or a broken sink drop the line.
// Logging only reads a handle, so several threads may log through one handle
// at once (managers asking the discovery they share); initialize and the
// setters must not run while another thread logs through it. Distinct
// handles and the shared sinks may be used from any thread.
#ifndef PBBA_PLATFORM_EVDEBUG_H_
#define PBBA_PLATFORM_EVDEBUG_H_

#include <cstdint>
#include <string>
#include <vector>

#include <pbba/export.h>

// The per-object file instance a handle writes through. It carries no state
// of its own: the shared sink per log name does the file work.
class PBBA_EXPORT EvDebugFileInstance {
 public:
  EvDebugFileInstance();
  ~EvDebugFileInstance() = default;
};

class PBBA_EXPORT EvDebug {
 public:
  // A handle that is not initialised logs under the name "pbba".
  explicit EvDebug(EvDebugFileInstance* instance = nullptr);
  ~EvDebug() = default;

  // Returns the process-wide id of logName, allocating one on first use.
  // Ids start at 1; the same name always gives the same id in one process.
  static uint32_t getLogId(const std::string& logName);

  // Binds the handle to the log whose id getLogId returned. An unknown id
  // leaves the handle logging under "pbba". value, flag and text are
  // accepted for compatibility and have no effect.
  void initialize(EvDebugFileInstance* instance, uint32_t logId, int64_t value, bool flag,
                  const std::string& text);

  // Size of one log file in MiB (10 = 10 MiB) and number of files kept,
  // the current one included (10 = the current file and 9 rotated ones).
  // 0 keeps the previous setting. The first handle that writes to a log name
  // in a process fixes that sink's settings; later changes apply to handles
  // only.
  void setLogFileSize(uint32_t mebibytes);
  void setMaxVersion(uint32_t files);

  // A printf-style line at level (0 = progress and decisions, 2 = detail).
  // function is the caller's qualified name. Messages of any length are
  // written whole.
  void DebugLvl(const char* function, int level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // A printf-style error line.
  void Error(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));

  uint32_t getLogFileSize() const { return m_uiFileSize; }
  uint32_t getMaxVersion() const { return m_uiMaxVersion; }
  const std::string& getLogName() const { return m_sLogName; }

 private:
  std::string m_sLogName;
  uint32_t m_uiFileSize;
  uint32_t m_uiMaxVersion;
};

namespace pbba {

// One formatted log line as handed to a sink.
struct LogLine {
  std::string logName;   // "ZNPBBA" for every object of the library
  int level = 0;         // DebugLvl's level; kLogErrorLevel for Error()
  std::string function;  // calling method's qualified name
  std::string message;   // the formatted text, whole
  uint32_t maxFileMiB = 10;
  uint32_t maxFiles = 10;
};

constexpr int kLogErrorLevel = -1;

// Receives every line of every handle. Write must not throw; an exception
// escaping it is swallowed by EvDebug.
class PBBA_EXPORT LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const LogLine& line) = 0;
  // Several lines in the order given, each as Write would take it; a sink
  // may write them at once. The lines are in place when it returns.
  virtual void WriteAll(const std::vector<LogLine>& lines) {
    for (const LogLine& line : lines) Write(line);
  }
};

// The process-wide sink. SetLogSink returns the previous one; nullptr
// restores the default file sink. The caller keeps ownership.
PBBA_EXPORT LogSink* GetLogSink();
PBBA_EXPORT LogSink* SetLogSink(LogSink* sink);
// The default sink: the spdlog file sink described above, the system
// journal, or both. $PBBA_LOG_SINK ("file", "journal", "both") chooses,
// else the registry's section "Log", key "sink", else "file"; an unknown
// value means "file". The choice is made at the first line of the process.
PBBA_EXPORT LogSink* DefaultLogSink();
// The name the default sink chooses by, as it stands now.
PBBA_EXPORT std::string ChosenLogSinkName();
// The sink of a name ("file", "journal", "both"; anything else: "file").
PBBA_EXPORT LogSink* LogSinkNamed(const std::string& name);

}  // namespace pbba

#endif  // PBBA_PLATFORM_EVDEBUG_H_
