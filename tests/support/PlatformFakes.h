// Test doubles for the platform seams, and guards that install them.
//
// Every fake is thread-safe (a mutex around its state) so that tests which
// start helper threads can share one. A fake that can forward does so to
// the instance given at construction; ScopedSeam installs a fake and puts
// back whatever was installed before when it goes out of scope:
//
//   pbba::test::RecordingCommandRunner runner;
//   pbba::test::ScopedCommandRunner installed(&runner);
//   runner.On("mkfs ", {0, "done\n", ""});
#ifndef PBBA_TESTS_SUPPORT_PLATFORMFAKES_H_
#define PBBA_TESTS_SUPPORT_PLATFORMFAKES_H_

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pbba/platform/DeviceNodes.h>
#include <pbba/platform/EvDebug.h>
#include <pbba/platform/ZNBlockDevParam.h>
#include <pbba/platform/ZNPlatformInfo.h>
#include <pbba/platform/ZnMntParser.h>
#include <pbba/platform/ZnProcess.h>

namespace pbba::test {

// Installs an instance of a seam and restores the previous one on exit.
template <typename Seam, Seam* (*Setter)(Seam*)>
class ScopedSeam {
 public:
  explicit ScopedSeam(Seam* instance) : m_previous(Setter(instance)) {}
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;
  ~ScopedSeam() { Setter(m_previous); }
  // What was installed before (the default when nothing was).
  Seam* previous() const { return m_previous; }

 private:
  Seam* m_previous;
};

using ScopedCommandRunner = ScopedSeam<CommandRunner, &SetCommandRunner>;
using ScopedRegistry = ScopedSeam<Registry, &SetRegistry>;
using ScopedLogSink = ScopedSeam<LogSink, &SetLogSink>;
using ScopedMountTableReader = ScopedSeam<MountTableReader, &SetMountTableReader>;
using ScopedBlockDevProbe = ScopedSeam<BlockDevProbe, &SetBlockDevProbe>;
using ScopedDeviceNodes = ScopedSeam<DeviceNodes, &SetDeviceNodes>;

// ---------------------------------------------------------------- commands

enum class CommandKind { kRun, kShell, kPipe };

struct CommandCall {
  CommandKind kind = CommandKind::kRun;
  std::vector<std::string> argv;  // kRun only
  std::string commandLine;        // ShellQuote(argv) for kRun; the line otherwise
  std::string stdinText;          // kRun only
};

struct CommandResult {
  int status = 0;   // for a pipe: the exit code; Close returns it as a wait status
  std::string out;  // for a pipe: the text ReadLine hands out
  std::string err;
  bool cannotStart = false;  // a pipe that popen could not start (OpenPipe gives nullptr)
};

// Records every call and answers from a script. Rules are tried in the order
// they were added; the first that matches answers. With no matching rule the
// call goes to the forward target when one was given, else gets
// the default result (status 0, no output).
class RecordingCommandRunner : public CommandRunner {
 public:
  explicit RecordingCommandRunner(CommandRunner* forwardTo = nullptr);

  // Answers calls whose command line starts with prefix.
  void On(const std::string& prefix, const CommandResult& result, bool once = false);
  // Answers calls the predicate accepts.
  void OnCall(std::function<bool(const CommandCall&)> match, const CommandResult& result,
              bool once = false);
  void SetDefaultResult(const CommandResult& result);
  void ClearRules();

  std::vector<CommandCall> Calls() const;
  std::vector<std::string> CommandLines() const;
  void ClearCalls();

  int Run(const std::vector<std::string>& argv, const std::string& stdinText, std::string* out,
          std::string* err) override;
  int RunShell(const std::string& commandLine, std::string* out, std::string* err) override;
  std::unique_ptr<CommandPipe> OpenPipe(const std::string& commandLine) override;

 private:
  struct Rule {
    std::function<bool(const CommandCall&)> match;
    CommandResult result;
    bool once;
  };
  // Records call; returns true with *result set when a rule or the default
  // answers, false when the call is to be forwarded.
  bool Answer(const CommandCall& call, CommandResult* result);

  mutable std::mutex m_mutex;
  CommandRunner* m_forward;
  std::vector<Rule> m_rules;
  CommandResult m_default;
  std::vector<CommandCall> m_calls;
};

// A pipe handing out fixed text, as RecordingCommandRunner's pipes do.
class TextCommandPipe : public CommandPipe {
 public:
  TextCommandPipe(std::string text, int exitCode);
  char* ReadLine(char* buf, int size) override;
  int Close() override;

 private:
  std::string m_text;
  size_t m_pos = 0;
  int m_exitCode;
  bool m_closed = false;
};

// ---------------------------------------------------------------- registry

class MemoryRegistry : public Registry {
 public:
  void Set(const std::string& section, const std::string& key, const std::string& value);
  void Erase(const std::string& section, const std::string& key);
  bool GetString(const std::string& section, const std::string& key, std::string* value) override;
  // Every lookup made, as "section/key".
  std::vector<std::string> Lookups() const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::pair<std::string, std::string>, std::string> m_values;
  std::vector<std::string> m_lookups;
};

// Forwards to target; while failing is on every lookup finds nothing, and
// keys named with HideKey are never found.
class FaultingRegistry : public Registry {
 public:
  explicit FaultingRegistry(Registry* target);
  void SetFailing(bool failing);
  void HideKey(const std::string& section, const std::string& key);
  bool GetString(const std::string& section, const std::string& key, std::string* value) override;

 private:
  mutable std::mutex m_mutex;
  Registry* m_target;
  bool m_failing = false;
  std::set<std::pair<std::string, std::string>> m_hidden;
};

// ---------------------------------------------------------------- log

// Keeps every line; optionally forwards them too.
class RecordingLogSink : public LogSink {
 public:
  explicit RecordingLogSink(LogSink* forwardTo = nullptr);
  void Write(const LogLine& line) override;

  std::vector<LogLine> Lines() const;
  // Messages logged by function (all functions when empty), in order.
  std::vector<std::string> Messages(const std::string& function = "") const;
  // True when some line of function (any when empty) contains text.
  bool Contains(const std::string& text, const std::string& function = "") const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  LogSink* m_forward;
  std::vector<LogLine> m_lines;
};

// Installs itself as the process log sink for its lifetime and keeps every
// line in memory.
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

// A sink that throws from every Write: logging must not change outcomes.
class ThrowingLogSink : public LogSink {
 public:
  void Write(const LogLine& line) override;
};

// ---------------------------------------------------------------- mount tables

// Tables held in memory by path. A path with no table cannot be read.
class MemoryMountTableReader : public MountTableReader {
 public:
  void SetTable(const std::string& path, const std::list<ZnMntInfo>& entries);
  void RemoveTable(const std::string& path);
  int Parse(const std::string& path, std::list<ZnMntInfo>* entries) override;
  // Every path parsed, in order.
  std::vector<std::string> Reads() const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, std::list<ZnMntInfo>> m_tables;
  std::vector<std::string> m_reads;
};

// Forwards to target except for paths made unreadable.
class FaultingMountTableReader : public MountTableReader {
 public:
  explicit FaultingMountTableReader(MountTableReader* target);
  void SetUnreadable(const std::string& path, bool unreadable = true);
  int Parse(const std::string& path, std::list<ZnMntInfo>* entries) override;

 private:
  mutable std::mutex m_mutex;
  MountTableReader* m_target;
  std::set<std::string> m_unreadable;
};

// An entry built in one call: device, mount point, type, option text.
ZnMntInfo MakeMntInfo(const std::string& device, const std::string& mountPoint,
                      const std::string& type, const std::string& options = "defaults");

// ---------------------------------------------------------------- block devices

// Probed content built in one call; the partition table is present when
// partitionTable (its type) is not empty.
BlockDevContent MakeContent(bool readable, const std::string& type, const std::string& label,
                            const std::string& usage, const std::string& partitionTable,
                            const std::string& error = "", bool ambivalent = false);

// Scripted traits and content per device; anything not scripted goes to the
// forward target, or gets empty traits and a blank readable content.
class FakeBlockDevProbe : public BlockDevProbe {
 public:
  explicit FakeBlockDevProbe(BlockDevProbe* forwardTo = nullptr);
  // Keyed by the name as passed, and also by its last path component.
  void SetTraits(const std::string& deviceName, const BlockDevTraits& traits);
  void SetContent(const std::string& devicePath, const BlockDevContent& content);
  BlockDevTraits ProbeTraits(const std::string& deviceName) override;
  BlockDevContent ProbeContent(const std::string& devicePath) override;
  std::vector<std::string> ContentProbes() const;

 private:
  mutable std::mutex m_mutex;
  BlockDevProbe* m_forward;
  std::map<std::string, BlockDevTraits> m_traits;
  std::map<std::string, BlockDevContent> m_content;
  std::vector<std::string> m_contentProbes;
};

// ---------------------------------------------------------------- device nodes

// A /dev tree in memory: block device nodes by path with their numbers
// (several paths with one number are names of one device), directories
// listed from the nodes below them, holders by number. Nothing else exists.
class FakeDeviceNodes : public DeviceNodes {
 public:
  // Adds the node path (absolute) with the number major:minor.
  void AddNode(const std::string& path, uint32_t major, uint32_t minor);
  void RemoveNode(const std::string& path);
  void SetHolders(uint32_t major, uint32_t minor, const std::vector<std::string>& holders);
  // Makes major:minor a partition of the disk wholeMajor:wholeMinor.
  void SetPartitionOf(uint32_t major, uint32_t minor, uint32_t wholeMajor, uint32_t wholeMinor);
  // Makes path the root of a mount of the file system on major:minor.
  void SetMountRoot(const std::string& path, uint32_t major, uint32_t minor);
  bool BlockDeviceNumber(const std::string& path, uint64_t* number) override;
  std::vector<std::string> ListDirectory(const std::string& dir) override;
  std::vector<std::string> Holders(uint64_t number) override;
  uint64_t WholeDisk(uint64_t number) override;
  bool MountedDevice(const std::string& path, uint64_t* number) override;
  static uint64_t Number(uint32_t major, uint32_t minor);

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, uint64_t> m_nodes;
  std::map<uint64_t, std::vector<std::string>> m_holders;
  std::map<uint64_t, uint64_t> m_wholeDisks;
  std::map<std::string, uint64_t> m_mountRoots;
};

}  // namespace pbba::test

#endif  // PBBA_TESTS_SUPPORT_PLATFORMFAKES_H_
