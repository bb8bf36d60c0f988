#include <errno.h>
#include <fcntl.h>
#include <pbba/platform/ZnProcess.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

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

// Starts argv with its three standard streams on pipes and exchanges data
// with it until both output streams are closed, then reaps it.
int Spawn(const std::vector<std::string>& argv, const std::string& stdinText, std::string* out,
          std::string* err) {
  std::string outText, errText;
  if (argv.empty() || argv[0].empty()) {
    if (out != nullptr) out->clear();
    if (err != nullptr) *err = "no program to run\n";
    return 127;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!MakePipe(&inRead, &inWrite) || !MakePipe(&outRead, &outWrite) ||
      !MakePipe(&errRead, &errWrite)) {
    if (err != nullptr)
      *err = std::string("cannot create pipes: ") + detail::ErrnoText(errno) + "\n";
    if (out != nullptr) out->clear();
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

  pid_t pid = -1;
  int spawnError = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  inRead.Close();
  outWrite.Close();
  errWrite.Close();
  if (spawnError != 0) {
    if (out != nullptr) out->clear();
    if (err != nullptr) *err = argv[0] + ": cannot run: " + detail::ErrnoText(spawnError) + "\n";
    return spawnError == ENOMEM || spawnError == EAGAIN ? -1 : 127;
  }

  SetNonBlocking(inWrite.get());
  SetNonBlocking(outRead.get());
  SetNonBlocking(errRead.get());
  size_t fed = 0;
  if (stdinText.empty()) inWrite.Close();

  char buffer[65536];
  while (outRead.get() >= 0 || errRead.get() >= 0) {
    struct pollfd fds[3];
    int count = 0;
    int outIndex = -1, errIndex = -1, inIndex = -1;
    if (outRead.get() >= 0) {
      outIndex = count;
      fds[count++] = {outRead.get(), POLLIN, 0};
    }
    if (errRead.get() >= 0) {
      errIndex = count;
      fds[count++] = {errRead.get(), POLLIN, 0};
    }
    if (inWrite.get() >= 0) {
      inIndex = count;
      fds[count++] = {inWrite.get(), POLLOUT, 0};
    }
    if (detail::RetryOnEintr([&] { return poll(fds, static_cast<nfds_t>(count), -1); }) < 0) {
      break;
    }
    auto drain = [&](int index, Fd* fd, std::string* sink) {
      if (index < 0 || fds[index].revents == 0) return;
      ssize_t got = detail::RetryOnEintr([&] { return ::read(fd->get(), buffer, sizeof buffer); });
      if (got > 0) {
        sink->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        fd->Close();
      }
    };
    drain(outIndex, &outRead, &outText);
    drain(errIndex, &errRead, &errText);
    if (inIndex >= 0 && fds[inIndex].revents != 0) {
      if (fds[inIndex].revents & (POLLERR | POLLHUP)) {
        inWrite.Close();
      } else {
        ssize_t put = WriteNoSigpipe(inWrite.get(), stdinText.data() + fed, stdinText.size() - fed);
        if (put > 0) {
          fed += static_cast<size_t>(put);
          if (fed == stdinText.size()) inWrite.Close();
        } else if (put < 0 && errno != EAGAIN) {
          inWrite.Close();
        }
      }
    }
  }
  inWrite.Close();

  int waitStatus = 0;
  const pid_t reaped = detail::RetryOnEintr([&] { return waitpid(pid, &waitStatus, 0); });
  if (out != nullptr) out->swap(outText);
  if (err != nullptr) err->swap(errText);
  if (reaped != pid) return -1;
  return StatusFromWait(waitStatus);
}

class PopenPipe : public CommandPipe {
 public:
  explicit PopenPipe(FILE* file) : m_file(file) {}
  ~PopenPipe() override { Close(); }
  char* ReadLine(char* buf, int size) override {
    if (m_file == nullptr) return nullptr;
    return fgets(buf, size, m_file);
  }
  int Close() override {
    if (m_file == nullptr) return -1;
    int status = pclose(m_file);
    m_file = nullptr;
    return status;
  }

 private:
  FILE* m_file;
};

class LinuxCommandRunner : public CommandRunner {
 public:
  int Run(const std::vector<std::string>& argv, const std::string& stdinText, std::string* out,
          std::string* err) override {
    return Spawn(argv, stdinText, out, err);
  }
  int RunShell(const std::string& commandLine, std::string* out, std::string* err) override {
    return Spawn({"/bin/sh", "-c", commandLine}, "", out, err);
  }
  std::unique_ptr<CommandPipe> OpenPipe(const std::string& commandLine) override {
    FILE* file = popen(commandLine.c_str(), "re");
    if (file == nullptr) return nullptr;
    return std::make_unique<PopenPipe>(file);
  }
};

detail::SeamSlot<CommandRunner>& RunnerSlot() {
  static detail::SeamSlot<CommandRunner>* slot = new detail::SeamSlot<CommandRunner>;
  return *slot;
}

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

CommandPipe::~CommandPipe() = default;
CommandRunner::~CommandRunner() = default;

CommandRunner* DefaultCommandRunner() {
  static CommandRunner* runner = new LinuxCommandRunner;
  return runner;
}

CommandRunner* GetCommandRunner() { return RunnerSlot().Get(DefaultCommandRunner()); }

CommandRunner* SetCommandRunner(CommandRunner* runner) {
  return RunnerSlot().Set(runner, DefaultCommandRunner());
}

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

}  // namespace pbba

int ZnProcess::system(const std::string& command, std::string* output, std::string* errorOutput,
                      int /*flags*/, bool /*background*/) {
  return pbba::GetCommandRunner()->RunShell(command, output, errorOutput);
}

int ZnProcess::run(const std::vector<std::string>& argv, std::string* output,
                   std::string* errorOutput, const std::string& standardInput) {
  return pbba::GetCommandRunner()->Run(argv, standardInput, output, errorOutput);
}
