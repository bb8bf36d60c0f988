#include "pbba/platform/ZnProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <pbba/platform/ZNPlatformInfo.h>

#include "platform/ChildStart.h"
#include "platform/Posix.h"
#include "platform/Seam.h"

extern char** environ;

namespace pbba {
namespace {

using Fd = detail::UniqueFd;

// A caller started with a standard stream closed gets pipe ends numbered
// 0, 1 or 2. Moving every end above 2 keeps each dup2 in the child a real
// copy (a dup2 onto itself would keep the close-on-exec flag on C
// libraries older than glibc 2.29) and keeps targets and sources apart.
int AboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

bool MakePipe(Fd* readEnd, Fd* writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd->Reset(AboveStandardStreams(fds[0]));
  writeEnd->Reset(AboveStandardStreams(fds[1]));
  return readEnd->get() >= 0 && writeEnd->get() >= 0;
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int StatusFromWait(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would kill
// the calling program. It is blocked in this thread for the write and a
// SIGPIPE raised by the write is consumed before the mask is restored.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  ssize_t written = detail::RetryOnEintr([&] { return ::write(fd, data, size); });
  int savedErrno = errno;
  if (written < 0 && savedErrno == EPIPE && !wasPending) {
    struct timespec zero = {0, 0};
    detail::RetryOnEintr([&] { return sigtimedwait(&pipeOnly, nullptr, &zero); });
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = savedErrno;
  return written;
}

// The starts of children under way, by ticket: a child started in ticket
// order, and an unmount waits until no ticket older than its own is left.
class ChildStarts {
 public:
  uint64_t Begin() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t ticket = m_next++;
    m_active.insert(ticket);
    return ticket;
  }
  void End(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active.erase(ticket);
    m_ended.notify_all();
  }
  void AwaitOlder() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t before = m_next;
    m_ended.wait(lock, [&] { return m_active.empty() || *m_active.begin() >= before; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ended;
  uint64_t m_next = 0;
  std::set<uint64_t> m_active;
};

ChildStarts& TheChildStarts() {
  static ChildStarts* starts = new ChildStarts;
  return *starts;
}

// Where each program named without a slash was found on PATH. posix_spawnp
// tries every PATH directory ahead of the program's own with a failed exec
// in the child, every time; a program is looked up once per process (and
// PATH value) instead and then started by its path. The cache is shared by
// every thread of the process.
class ProgramPaths {
 public:
  // The absolute path name is found at on pathVariable: the first directory
  // holding an executable regular file of that name. "" when it is found
  // nowhere, or when PATH has a relative or empty element (a directory that
  // depends on the working directory is never cached); the caller then
  // leaves the search to posix_spawnp.
  std::string Find(const std::string& name, const std::string& pathVariable) {
    const Key key(pathVariable, name);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_paths.find(key);
      if (it != m_paths.end()) return it->second;
    }
    std::string found;
    size_t start = 0;
    while (start <= pathVariable.size()) {
      size_t end = pathVariable.find(':', start);
      if (end == std::string::npos) end = pathVariable.size();
      const std::string dir = pathVariable.substr(start, end - start);
      start = end + 1;
      if (dir.empty() || dir[0] != '/') return "";
      const std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        break;
      }
    }
    if (found.empty()) return "";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paths[key] = found;
    return found;
  }

  // Drops what was found for name (it could not be started from there).
  void Forget(const std::string& name, const std::string& pathVariable) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paths.erase(Key(pathVariable, name));
  }

 private:
  using Key = std::pair<std::string, std::string>;
  std::mutex m_mutex;
  std::map<Key, std::string> m_paths;
};

ProgramPaths& CachedProgramPaths() {
  static ProgramPaths* paths = new ProgramPaths;
  return *paths;
}

// The environment of a child: the process's own without the libpq
// variables (PGPASSWORD, PGPASSFILE, PGSERVICE, PGHOST, ...). mkfs, mount
// and the other programs need none of them, and a password in a child's
// environment can be read by anything that reads the child's.
std::vector<char*> ChildEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (strncmp(*e, "PG", 2) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// posix_spawnp for a name without a slash, through the cached path when
// there is one; a cached path that no longer starts (the program was moved
// or removed) is forgotten and the search done afresh.
int SpawnProgram(pid_t* pid, const char* program, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[]) {
  const detail::ChildStart starting;
  const std::vector<char*> env = ChildEnvironment();
  const char* pathVariable = ::getenv("PATH");
  if (strchr(program, '/') == nullptr && pathVariable != nullptr) {
    ProgramPaths& paths = CachedProgramPaths();
    const std::string path = paths.Find(program, pathVariable);
    if (!path.empty()) {
      const int error = posix_spawn(pid, path.c_str(), actions, attr, argv, env.data());
      if (error == 0 || error == ENOMEM || error == EAGAIN) return error;
      paths.Forget(program, pathVariable);
    }
  }
  return posix_spawnp(pid, program, actions, attr, argv, env.data());
}

// A started program: its process id and our ends of its three standard
// streams. It stays in our process group, so that an interrupt from the
// terminal stops it with us (mkfs executes mkfs.<type> in its own place).
struct Child {
  pid_t pid = -1;
  Fd in, out, err;
};

// Starts argv with its three standard streams on pipes. 0 on success, else
// the status the call returns (127: the program could not be started, -1:
// no pipes or no process) with *err telling why.
int Start(const std::vector<std::string>& argv, Child* child, std::string* err) {
  if (argv.empty() || argv[0].empty()) {
    *err = "no program to run\n";
    return 127;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  Fd inRead, outWrite, errWrite;
  if (!MakePipe(&inRead, &child->in) || !MakePipe(&child->out, &outWrite) ||
      !MakePipe(&child->err, &errWrite)) {
    *err = std::string("cannot create pipes: ") + detail::ErrnoText(errno) + "\n";
    return -1;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int spawnError = SpawnProgram(&child->pid, args[0], &actions, &attr, args.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawnError != 0) {
    *err = argv[0] + ": cannot run: " + detail::ErrnoText(spawnError) + "\n";
    return spawnError == ENOMEM || spawnError == EAGAIN ? -1 : 127;
  }
  SetNonBlocking(child->in.get());
  SetNonBlocking(child->out.get());
  SetNonBlocking(child->err.get());
  return 0;
}

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// What is kept of each output stream of a command: far more than mkfs,
// mount or umount write; the rest of a runaway output is read and dropped.
constexpr size_t kMaxCapturedOutput = 64 << 20;

// Feeds stdinText and drains both output streams together until the program
// has closed both, so large outputs on both and large input never deadlock.
// deadlineMs (a NowMs() value, 0 = none) ends the exchange early: false then,
// with the output read so far.
bool Exchange(Child* child, const std::string& stdinText, int64_t deadlineMs, std::string* outText,
              std::string* errText) {
  size_t fed = 0;
  if (stdinText.empty()) child->in.Close();
  char buffer[65536];
  while (child->out.valid() || child->err.valid()) {
    int waitMs = -1;
    if (deadlineMs != 0) {
      const int64_t left = deadlineMs - NowMs();
      if (left <= 0) return false;
      waitMs = static_cast<int>(std::min<int64_t>(left, 60 * 1000));
    }
    struct pollfd fds[3];
    int count = 0;
    int outIndex = -1, errIndex = -1, inIndex = -1;
    if (child->out.valid()) {
      outIndex = count;
      fds[count++] = {child->out.get(), POLLIN, 0};
    }
    if (child->err.valid()) {
      errIndex = count;
      fds[count++] = {child->err.get(), POLLIN, 0};
    }
    if (child->in.valid()) {
      inIndex = count;
      fds[count++] = {child->in.get(), POLLOUT, 0};
    }
    const int ready =
        detail::RetryOnEintr([&] { return poll(fds, static_cast<nfds_t>(count), waitMs); });
    if (ready < 0) break;
    if (ready == 0) continue;
    auto drain = [&](int index, Fd* fd, std::string* sink) {
      if (index < 0 || fds[index].revents == 0) return;
      ssize_t got = detail::RetryOnEintr([&] { return ::read(fd->get(), buffer, sizeof buffer); });
      if (got > 0) {
        // Beyond the bound the output is still drained, so the program never
        // blocks on a full pipe, but no longer kept.
        const size_t room = kMaxCapturedOutput - std::min(sink->size(), kMaxCapturedOutput);
        sink->append(buffer, std::min(static_cast<size_t>(got), room));
      } else if (got == 0 || errno != EAGAIN) {
        fd->Close();
      }
    };
    drain(outIndex, &child->out, outText);
    drain(errIndex, &child->err, errText);
    if (inIndex >= 0 && fds[inIndex].revents != 0) {
      if (fds[inIndex].revents & (POLLERR | POLLHUP)) {
        child->in.Close();
      } else {
        ssize_t put =
            WriteNoSigpipe(child->in.get(), stdinText.data() + fed, stdinText.size() - fed);
        if (put > 0) {
          fed += static_cast<size_t>(put);
          if (fed == stdinText.size()) child->in.Close();
        } else if (put < 0 && errno != EAGAIN) {
          child->in.Close();
        }
      }
    }
  }
  child->in.Close();
  return true;
}

// How long a killed program may take to go. One stuck in the kernel (I/O on
// a dead path) cannot be made to go; it is left behind rather than waited
// for forever.
constexpr int64_t kKillGraceMs = 5000;

// Waits for the program and gives its status. When it timed out, it is
// killed first and waited for at most kKillGraceMs.
int Reap(Child* child, bool timedOut) {
  child->in.Close();
  child->out.Close();
  child->err.Close();
  int waitStatus = 0;
  if (!timedOut) {
    const pid_t reaped = detail::RetryOnEintr([&] { return waitpid(child->pid, &waitStatus, 0); });
    return reaped == child->pid ? StatusFromWait(waitStatus) : -1;
  }
  kill(child->pid, SIGKILL);
  const int64_t giveUp = NowMs() + kKillGraceMs;
  while (detail::RetryOnEintr([&] { return waitpid(child->pid, &waitStatus, WNOHANG); }) == 0 &&
         NowMs() < giveUp) {
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return kCommandTimedOut;
}

// Starts argv, exchanges data with it and reaps it; a program still running
// after timeoutSeconds (0 = no limit) is killed.
int Spawn(const std::vector<std::string>& argv, const std::string& stdinText, std::string* out,
          std::string* err, unsigned timeoutSeconds) {
  std::string outText, errText;
  Child child;
  int status = Start(argv, &child, &errText);
  if (status == 0) {
    const int64_t deadline = timeoutSeconds == 0 ? 0 : NowMs() + int64_t{timeoutSeconds} * 1000;
    const bool finished = Exchange(&child, stdinText, deadline, &outText, &errText);
    status = Reap(&child, !finished);
    if (!finished) {
      errText +=
          argv[0] + ": timed out after " + std::to_string(timeoutSeconds) + " s and was killed\n";
    }
  }
  if (out != nullptr) out->swap(outText);
  if (err != nullptr) err->swap(errText);
  return status;
}

// A shell command whose standard output is read line by line, as popen
// would give it but with the children's environment; the other two streams
// are the process's own. Close answers the wait status, as pclose.
class ShellPipe : public CommandPipe {
 public:
  ShellPipe(FILE* file, pid_t pid) : m_file(file), m_pid(pid) {}
  ~ShellPipe() override { Close(); }
  ShellPipe(const ShellPipe&) = delete;
  ShellPipe& operator=(const ShellPipe&) = delete;
  char* ReadLine(char* buf, int size) override {
    if (m_file == nullptr) return nullptr;
    return fgets(buf, size, m_file);
  }
  int Close() override {
    if (m_file == nullptr) return -1;
    fclose(m_file);
    m_file = nullptr;
    int waitStatus = 0;
    const pid_t reaped = detail::RetryOnEintr([&] { return waitpid(m_pid, &waitStatus, 0); });
    return reaped == m_pid ? waitStatus : -1;
  }

 private:
  FILE* m_file;
  pid_t m_pid;
};

class LinuxCommandRunner : public CommandRunner {
 public:
  int Run(const std::vector<std::string>& argv, const std::string& stdinText, std::string* out,
          std::string* err) override {
    return Spawn(argv, stdinText, out, err, CommandTimeoutSeconds(argv));
  }
  int RunShell(const std::string& commandLine, std::string* out, std::string* err) override {
    const std::vector<std::string> argv = {"/bin/sh", "-c", commandLine};
    return Spawn(argv, "", out, err, CommandTimeoutSeconds(argv));
  }
  std::unique_ptr<CommandPipe> OpenPipe(const std::string& commandLine) override {
    Fd readEnd, writeEnd;
    if (!MakePipe(&readEnd, &writeEnd)) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    const char* argv[] = {"/bin/sh", "-c", commandLine.c_str(), nullptr};
    pid_t pid = -1;
    const int error = SpawnProgram(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv));
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return nullptr;
    writeEnd.Close();
    FILE* file = fdopen(readEnd.get(), "r");
    if (file == nullptr) {
      readEnd.Close();
      int waitStatus = 0;
      detail::RetryOnEintr([&] { return waitpid(pid, &waitStatus, 0); });
      return nullptr;
    }
    readEnd.Release();
    return std::make_unique<ShellPipe>(file, pid);
  }
};

using RunnerSeam = detail::Seam<CommandRunner, LinuxCommandRunner>;

bool IsPlainWord(const std::string& word) {
  if (word.empty()) return false;
  for (unsigned char c : word) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 strchr("@%+:,./-_", c) != nullptr;
    if (!plain || c == '\0') return false;
  }
  return true;
}

}  // namespace

CommandKind KindOfCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return CommandKind::kOther;
  const std::string& path = argv[0];
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "mkfs" || name.compare(0, 5, "mkfs.") == 0) return CommandKind::kMkfs;
  if (name == "mount") return CommandKind::kMount;
  if (name == "umount") return CommandKind::kUmount;
  return CommandKind::kOther;
}

unsigned CommandTimeoutSeconds(CommandKind kind) {
  const char* key = "other";
  unsigned seconds = kDefaultOtherTimeoutSeconds;
  switch (kind) {
    case CommandKind::kMkfs:
      key = "mkfs";
      seconds = kDefaultMkfsTimeoutSeconds;
      break;
    case CommandKind::kMount:
      key = "mount";
      seconds = kDefaultMountTimeoutSeconds;
      break;
    case CommandKind::kUmount:
      key = "umount";
      seconds = kDefaultUmountTimeoutSeconds;
      break;
    case CommandKind::kOther:
      break;
  }
  std::string value;
  try {
    if (!GetRegistry()->GetString(kCommandTimeoutSection, key, &value)) return seconds;
  } catch (...) {
    return seconds;
  }
  // Whole seconds, decimal digits only; anything else keeps the default.
  if (value.empty() || value.size() > 9 ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    return seconds;
  }
  return static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
}

unsigned CommandTimeoutSeconds(const std::vector<std::string>& argv) {
  return CommandTimeoutSeconds(KindOfCommand(argv));
}

CommandRunner* DefaultCommandRunner() { return RunnerSeam::Default(); }

CommandRunner* GetCommandRunner() { return RunnerSeam::Get(); }

CommandRunner* SetCommandRunner(CommandRunner* runner) { return RunnerSeam::Set(runner); }

std::string ShellQuoteWord(const std::string& word) {
  if (IsPlainWord(word)) return word;
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string ShellQuote(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& word : argv) {
    if (!line.empty()) line += ' ';
    line += ShellQuoteWord(word);
  }
  return line;
}

namespace detail {

ChildStart::ChildStart() : m_ticket(TheChildStarts().Begin()) {}

ChildStart::~ChildStart() { TheChildStarts().End(m_ticket); }

void AwaitChildrenBeingStarted() { TheChildStarts().AwaitOlder(); }

}  // namespace detail

}  // namespace pbba

int ZnProcess::system(const std::string& command, std::string* output, std::string* errorOutput,
                      int /*flags*/, bool /*background*/) {
  return pbba::GetCommandRunner()->RunShell(command, output, errorOutput);
}

int ZnProcess::run(const std::vector<std::string>& argv, std::string* output,
                   std::string* errorOutput, const std::string& standardInput) {
  return pbba::GetCommandRunner()->Run(argv, standardInput, output, errorOutput);
}
