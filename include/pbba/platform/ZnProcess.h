// Running external programs.
//
// ZnProcess is the library's command runner: formatting, mounting and
// unmounting go through it. Discovery reads command output line by line
// through a pipe from the same seam. Every call goes to the process-wide
// pbba::CommandRunner, whose default forks and executes the program on this
// machine; tests install a recording runner instead.
//
// Exit status convention of every call here (Run, RunShell, system, run):
//   0..255   the program's exit code;
//   128 + N  the program was killed by signal N;
//   127      the program could not be started (not found, not executable);
//   -1       no process could be created (pipe or fork failed);
//   -2       (kCommandTimedOut) the program was still running after the
//            time-out of its kind and was killed.
// Standard output and standard error are drained together while standard
// input is fed, so large outputs on both streams and large input never
// deadlock. A call returns once the program has exited and both output
// streams are closed, or when its time-out has passed. Output strings are
// replaced, not appended to; a null pointer discards that stream.
//
// Time-outs. When a program has not finished (exited and closed both output
// streams) within the time-out of its kind, it is killed with SIGKILL (a
// helper it started and left running is not), the error output gets
// the line "<program>: timed out after N s and was killed", and the call
// returns kCommandTimedOut. A killed program stuck in the kernel (I/O on a
// dead path) is waited for at most 5 s more and then left behind. The kind
// comes from the program's file name: "mkfs" and "mkfs.*", "mount",
// "umount", everything else (shell command lines too) "other". The time-outs
// in seconds are read from the registry section "Timeouts" at every call
// (keys "mkfs", "mount", "umount", "other"; 0 = no limit; a value that is
// not a whole number keeps the default): mkfs 3600, mount 600, umount 600,
// other 600. Pipes (OpenPipe) have no time-out.
#ifndef PBBA_PLATFORM_ZNPROCESS_H_
#define PBBA_PLATFORM_ZNPROCESS_H_

#include <memory>
#include <string>
#include <vector>

#include <pbba/export.h>

class PBBA_EXPORT ZnProcess {
 public:
  // Runs command with "/bin/sh -c command". The two trailing arguments are
  // accepted for compatibility (the library passes 0 and false) and have no
  // effect. Values inserted into command must be quoted by the caller
  // (pbba::ShellQuote).
  static int system(const std::string& command, std::string* output, std::string* errorOutput,
                    int flags, bool background);
  // Runs argv[0] (searched in PATH) with argv, no shell involved;
  // standardInput is written to the program's standard input, which is then
  // closed. An empty argv returns 127.
  static int run(const std::vector<std::string>& argv, std::string* output,
                 std::string* errorOutput, const std::string& standardInput = "");
};

namespace pbba {

// The status of a program killed at its time-out.
constexpr int kCommandTimedOut = -2;

enum class CommandKind { kMkfs, kMount, kUmount, kOther };
constexpr const char* kCommandTimeoutSection = "Timeouts";
constexpr unsigned kDefaultMkfsTimeoutSeconds = 3600;
constexpr unsigned kDefaultMountTimeoutSeconds = 600;
constexpr unsigned kDefaultUmountTimeoutSeconds = 600;
constexpr unsigned kDefaultOtherTimeoutSeconds = 600;

// The kind of the program argv runs, by the file name of argv[0].
PBBA_EXPORT CommandKind KindOfCommand(const std::vector<std::string>& argv);
// The time-out of a kind, or of the program argv runs, as the registry or
// the defaults give it now; 0 = no limit.
PBBA_EXPORT unsigned CommandTimeoutSeconds(CommandKind kind);
PBBA_EXPORT unsigned CommandTimeoutSeconds(const std::vector<std::string>& argv);

// Output of a command read as it comes, like a FILE* from popen(cmd, "r").
class PBBA_EXPORT CommandPipe {
 public:
  virtual ~CommandPipe() = default;
  // fgets semantics: reads at most size - 1 bytes into buf, stopping after a
  // newline, and terminates buf with NUL. Returns buf, or nullptr at end of
  // output (or on error) when nothing was read.
  virtual char* ReadLine(char* buf, int size) = 0;
  // Closes the pipe and waits for the command; returns the wait status as
  // pclose does (-1 on a second call). The destructor closes an open pipe.
  virtual int Close() = 0;
};

// The command-running seam. Implementations must be usable from the thread
// that calls them; the library never calls one from two threads at once.
class PBBA_EXPORT CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv without a shell, feeding stdinText. Status as described above.
  virtual int Run(const std::vector<std::string>& argv, const std::string& stdinText,
                  std::string* out, std::string* err) = 0;
  // Runs commandLine through "/bin/sh -c". Status as described above.
  virtual int RunShell(const std::string& commandLine, std::string* out, std::string* err) = 0;
  // Starts commandLine through "/bin/sh -c" with its standard output on a
  // pipe (standard error is inherited). Returns nullptr when the command
  // cannot be started, as popen returns NULL.
  virtual std::unique_ptr<CommandPipe> OpenPipe(const std::string& commandLine) = 0;
};

// The process-wide runner. SetCommandRunner returns the previous one;
// nullptr restores the default. The caller keeps ownership.
PBBA_EXPORT CommandRunner* GetCommandRunner();
PBBA_EXPORT CommandRunner* SetCommandRunner(CommandRunner* runner);
// The runner that executes programs on this machine.
PBBA_EXPORT CommandRunner* DefaultCommandRunner();

// Renders argv as one POSIX shell command line that, run by /bin/sh, gives
// the program exactly these arguments. Words made only of letters, digits
// and "@%+:,./-_" stay as they are; every other word (the empty word
// included) is put in single quotes, each ' written as '\''. "=" is quoted
// too: a first word holding it would be taken for an assignment. Used to
// build command lines for ZnProcess::system and for logs and error reasons.
PBBA_EXPORT std::string ShellQuote(const std::vector<std::string>& argv);
// The same for a single word.
PBBA_EXPORT std::string ShellQuoteWord(const std::string& word);

}  // namespace pbba

#endif  // PBBA_PLATFORM_ZNPROCESS_H_
