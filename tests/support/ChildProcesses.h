// Running test code in several processes at once. Header only: it needs
// GoogleTest, which the test-support object library does not link.
#ifndef PBBA_TESTS_SUPPORT_CHILDPROCESSES_H_
#define PBBA_TESTS_SUPPORT_CHILDPROCESSES_H_

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pbba::test {

// Forks `count` children that all start at once: each waits until the last
// one is forked. Child i runs body(i) and exits with what it returns; it never
// comes back into the test. Then waits for every child; one that does not
// exit with 0 fails the test, non-fatally, with "<what> status <status>".
// A fork or wait that fails is a fatal failure, so call this inside
// ASSERT_NO_FATAL_FAILURE.
inline void RunChildrenTogether(size_t count, const std::function<int(size_t)>& body,
                                const std::string& what) {
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (size_t i = 0; i < count; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char byte;
      (void)!read(gate[0], &byte, 1);  // returns when the parent closes the gate
      _exit(body(i));
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << " status " << status;
  }
}

}  // namespace pbba::test

#endif  // PBBA_TESTS_SUPPORT_CHILDPROCESSES_H_
