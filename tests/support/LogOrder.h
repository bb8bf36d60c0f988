// Checking that log lines came in a given order. Header only: it needs
// GoogleTest, which the test-support object library does not link.
#ifndef PBBA_TESTS_SUPPORT_LOGORDER_H_
#define PBBA_TESTS_SUPPORT_LOGORDER_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/platform/EvDebug.h>

namespace pbba::test {

// One level-0 log line: the logging function's name and the whole message.
struct ExpectedLogLine {
  const char* function;
  std::string message;
};

// Success when every expected line was logged at level 0, in this order;
// other lines may come between them. A failure names the first line missing
// and lists everything that was logged.
inline ::testing::AssertionResult LoggedInOrder(const std::vector<LogLine>& lines,
                                                const std::vector<ExpectedLogLine>& expected) {
  size_t next = 0;
  for (const LogLine& line : lines) {
    if (next == expected.size()) break;
    if (line.level == 0 && line.function == expected[next].function &&
        line.message == expected[next].message) {
      ++next;
    }
  }
  if (next == expected.size()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "line " << next << " not logged (in order): " << expected[next].function << ": "
          << expected[next].message << "\nlogged:";
  for (const LogLine& line : lines) {
    failure << "\n  [" << line.level << "] " << line.function << ": " << line.message;
  }
  return failure;
}

}  // namespace pbba::test

#endif  // PBBA_TESTS_SUPPORT_LOGORDER_H_
