// Runs the built pbba command as a child process and collects what it did:
// exit status, standard output and standard error. Standard input is
// /dev/null unless text is given, so the command never sees a terminal.
#ifndef PBBA_TESTS_CLI_PBBA_RUN_H_
#define PBBA_TESTS_CLI_PBBA_RUN_H_

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pbba::test {

struct PbbaResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

inline std::string PbbaBinary() { return std::string(PBBA_BINARY_DIR) + "/pbba"; }

inline bool PbbaBuilt() {
  struct stat st;
  return stat(PbbaBinary().c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

inline std::string SlurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// env entries ("NAME=value") are added to the child's environment. With
// asUser >= 0 the command runs under that user and group id.
inline PbbaResult RunPbba(const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {},
                          const std::string& stdinText = "", int asUser = -1) {
  PbbaResult r;
  char dir[] = "/tmp/pbba-run.XXXXXX";
  if (mkdtemp(dir) == nullptr) return r;
  const std::string outPath = std::string(dir) + "/out", errPath = std::string(dir) + "/err",
                    inPath = std::string(dir) + "/in";
  {
    std::ofstream in(inPath, std::ios::binary);
    in << stdinText;
  }
  std::vector<std::string> argv = {PbbaBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(stdinText.empty() ? "/dev/null" : inPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (asUser >= 0 &&
        (setgid(static_cast<gid_t>(asUser)) != 0 || setuid(static_cast<uid_t>(asUser)) != 0)) {
      _exit(126);
    }
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
    r.status = WEXITSTATUS(wstatus);
  }
  r.out = SlurpFile(outPath);
  r.err = SlurpFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  unlink(inPath.c_str());
  rmdir(dir);
  return r;
}

// Runs pbba on a new pseudo-terminal (standard input, output and error) and
// types answer followed by a newline once prompt has appeared. out gets
// everything the command wrote to the terminal.
inline PbbaResult RunPbbaOnTerminal(const std::vector<std::string>& args, const std::string& prompt,
                                    const std::string& answer) {
  PbbaResult r;
  std::vector<std::string> argv = {PbbaBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  bool answered = false;
  for (;;) {
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    r.out.append(buf, static_cast<size_t>(n));
    if (!answered && r.out.find(prompt) != std::string::npos) {
      const std::string line = answer + "\n";
      if (write(master, line.data(), line.size()) < 0) break;
      answered = true;
    }
  }
  close(master);
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  return r;
}

// A failure message that shows the whole run.
inline std::string Describe(const std::vector<std::string>& args, const PbbaResult& r) {
  std::string cmd = "pbba";
  for (const auto& a : args) cmd += " " + a;
  return cmd + "\n  status " + std::to_string(r.status) + "\n  stdout:\n" + r.out +
         "\n  stderr:\n" + r.err;
}

// The one JSON document a --json run printed, once its exit status is
// checked against status; an empty object, with a test failure, when it
// printed none. why describes the run in the failure messages.
inline nlohmann::json JsonOf(const PbbaResult& r, int status, const std::string& why) {
  EXPECT_EQ(r.status, status) << why;
  try {
    return nlohmann::json::parse(r.out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << why;
    return nlohmann::json::object();
  }
}

}  // namespace pbba::test

#endif  // PBBA_TESTS_CLI_PBBA_RUN_H_
