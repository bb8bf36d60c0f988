// The POSIX helpers: whole-buffer reads and writes that survive signals and
// short transfers, the owned descriptor, and the value files' white-space
// rules that stored files depend on.
#include "platform/Posix.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using pbba::detail::UniqueFd;

// fcntl fails with EBADF when the descriptor is not open; another error still means that it is.
// errno is looked at only after a failure, since a success does not set it.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Both ends are owned, so a test can close one early to give the reader end of file or the writer
// EPIPE, and the rest is closed when the pipe goes out of scope.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
};

// Signals delivered to a thread blocked in read or write without
// SA_RESTART make the call fail with EINTR (or return short); the helpers
// must carry on as if nothing happened.
class InterruptedIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action = {};
    // The handler does nothing, but it has to be there: by default SIGUSR1 would end the process
    // instead of interrupting the call.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGUSR1, &action, &m_previous), 0);
    // If a helper hangs, SIGALRM ends the test program after a minute instead of letting it block
    // for good.
    alarm(60);
  }
  void TearDown() override {
    // Cancels the alarm, which would otherwise go off during a later test.
    alarm(0);
    sigaction(SIGUSR1, &m_previous, nullptr);
  }
  // Keeps signalling thread until done is set.
  static void Pester(pthread_t thread, const std::atomic<bool>& done) {
    while (!done.load()) {
      pthread_kill(thread, SIGUSR1);
      // The pause of 200 microseconds lets the thread get some work done between two signals.
      usleep(200);
    }
  }

 private:
  struct sigaction m_previous = {};
};

TEST_F(InterruptedIoTest, ReadAllAndWriteAllMoveEveryByteDespiteSignals) {
  // Several pipe buffers' worth, so the writer blocks and is interrupted
  // mid-transfer, and the reader waits (and is interrupted) between chunks.
  std::string data(1 << 20, '\0');
  // i * 7 repeats every 256 bytes, so alone it would make all blocks of 4096 alike. Adding i /
  // 4096 makes block k start with the byte k, from 0 to 255, so a lost, doubled or swapped block
  // shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  Pipe p;
  std::atomic<bool> readerDone{false}, writerDone{false};
  std::string got = "stale";
  int readRc = -1, writeRc = -1;
  std::thread reader([&] {
    readRc = pbba::detail::ReadAll(p.read.get(), &got);
    readerDone = true;
  });
  std::thread writer([&] {
    usleep(20000);  // the reader first blocks on an empty pipe
    writeRc = pbba::detail::WriteAll(p.write.get(), data);
    // Closing the write end is what gives ReadAll its end of file; until then it would wait for
    // more data.
    p.write.Close();
    writerDone = true;
  });
  std::thread pestReader([&] { Pester(reader.native_handle(), readerDone); });
  std::thread pestWriter([&] { Pester(writer.native_handle(), writerDone); });
  writer.join();
  reader.join();
  pestReader.join();
  pestWriter.join();
  EXPECT_EQ(writeRc, 0);
  EXPECT_EQ(readRc, 0);
  EXPECT_EQ(got.size(), data.size());
  // Compared as a bool so that a mismatch does not print two strings of a megabyte each.
  EXPECT_TRUE(got == data);
}

TEST(PosixIoTest, FailuresComeBackAsErrno) {
  Pipe p;
  p.read.Close();
  // Writing to a pipe without a reader raises SIGPIPE, which would end the process before the
  // EPIPE result could be seen.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(pbba::detail::WriteAll(p.write.get(), std::string("x")), EPIPE);
  signal(SIGPIPE, SIG_DFL);
  std::string content = "kept";
  EXPECT_EQ(pbba::detail::ReadAll(-1, &content), EBADF);
  // OpenFd reports failure through an invalid descriptor and errno, while ReadAll and WriteAll
  // return the error number itself, so errno is checked right after this call.
  EXPECT_EQ(pbba::detail::OpenFd("/nonexistent/file", O_RDONLY).get(), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(pbba::detail::ErrnoText(ENOENT), "No such file or directory");
}

TEST(PosixIoTest, ReadChunksStopsWhenAskedWithoutWaitingForEndOfFile) {
  Pipe p;
  ASSERT_EQ(pbba::detail::WriteAll(p.write.get(), std::string("first line\nsecond")), 0);
  // The writer stays open: reading on to end of file would block forever.
  alarm(60);
  std::string seen;
  int calls = 0;
  // The chunks are "firs", "t li" and "ne\ns". The callback returns true to go on and false to
  // stop, and the third chunk contains the newline, so "econd" is not handed over.
  EXPECT_EQ(pbba::detail::ReadChunks(p.read.get(), 4,
                                     [&](const char* data, size_t size) {
                                       ++calls;
                                       EXPECT_LE(size, 4u);
                                       seen.append(data, size);
                                       return seen.find('\n') == std::string::npos;
                                     }),
            0);
  alarm(0);
  EXPECT_EQ(seen, "first line\ns");  // three chunks of at most four bytes
  EXPECT_EQ(calls, 3);
}

// Reads of outside data: only regular files are opened, known so before
// opening, and a bounded read never holds more than its bound.
TEST(PosixIoTest, RegularFilesOnlyAndBoundedReads) {
  // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the X
  // characters.
  char pattern[] = "/tmp/pbba-posix-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string file = dir + "/file", fifo = dir + "/fifo", link = dir + "/link";
  {
    // The block closes the file before it is opened again for reading.
    UniqueFd out(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(pbba::detail::WriteAll(out.get(), std::string(10000, 'x')), 0);
  }
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string path;
    int error;  // 0: opens
  } cases[] = {{file, 0}, {link, 0}, {dir, EISDIR}, {fifo, EINVAL}, {dir + "/none", ENOENT}};
  UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared so that an error left from an earlier row cannot pass for this one.
    errno = 0;
    UniqueFd fd = pbba::detail::OpenRegularFile(c.path.c_str());
    EXPECT_EQ(fd.valid(), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
    // Takes the name relative to dir and skips the slash, so dir + "/file" gives "file". For dir
    // itself the result is empty, and the check through the directory descriptor is left out.
    const std::string name = c.path.substr(dir.size() + (c.path == dir ? 0 : 1));
    if (!name.empty()) {
      UniqueFd at = pbba::detail::OpenRegularFileAt(dirFd.get(), name.c_str());
      EXPECT_EQ(at.valid(), c.error == 0);
    }
  }
  // The bound is inclusive: the file has 10000 bytes, so 10000 reads it whole. With 9999 the call
  // fails with EFBIG and leaves content empty, holding neither a partial read nor the old text.
  struct Bound {
    size_t max;
    int rc;
    size_t size;
  } bounds[] = {{10000, 0, 10000}, {20000, 0, 10000}, {9999, EFBIG, 0}, {0, EFBIG, 0}};
  for (const Bound& b : bounds) {
    SCOPED_TRACE(b.max);
    UniqueFd fd = pbba::detail::OpenRegularFile(file.c_str());
    std::string content = "stale";
    EXPECT_EQ(pbba::detail::ReadAllBounded(fd.get(), b.max, &content), b.rc);
    EXPECT_EQ(content.size(), b.size);
  }
  // The prefix form keeps what fits and says whether there was more.
  struct Prefix {
    size_t max;
    size_t size;
    bool more;
  } prefixes[] = {{10000, 10000, false}, {20000, 10000, false}, {9999, 9999, true}, {0, 0, true}};
  for (const Prefix& p : prefixes) {
    SCOPED_TRACE(p.max);
    UniqueFd fd = pbba::detail::OpenRegularFile(file.c_str());
    std::string content = "stale";
    // Starts as the opposite of the expected value, so the check fails if ReadPrefix does not set
    // it.
    bool more = !p.more;
    EXPECT_EQ(pbba::detail::ReadPrefix(fd.get(), p.max, &content, &more), 0);
    EXPECT_EQ(content.size(), p.size);
    EXPECT_EQ(more, p.more);
  }
  // A FIFO whose writer waits for a reader stays unopened.
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  // Opening a FIFO for writing blocks until a reader opens it. The child therefore works as a
  // detector: if a helper opened the FIFO even briefly, the child would get through and exit.
  if (writer == 0) _exit(open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);
  usleep(100 * 1000);
  EXPECT_FALSE(pbba::detail::OpenRegularFile(fifo.c_str()).valid());
  EXPECT_FALSE(pbba::detail::OpenRegularFileAt(dirFd.get(), "fifo").valid());
  usleep(100 * 1000);
  int status = 0;
  // With WNOHANG a result of 0 means that the child is still running, so it is still blocked. The
  // pauses give it time to reach its open, and to exit had it been let through.
  EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the FIFO was opened";
  // Opening the read end lets the child go. Without this the waitpid that follows would block for
  // good.
  UniqueFd release(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  for (const std::string& path : {file, link, fifo}) unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(PosixIoTest, MakeDirectoriesMakesWhatIsMissingAndNamesWhatItCannot) {
  char pattern[] = "/tmp/pbba-posix-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  auto isDir = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  std::string failed = "untouched";
  EXPECT_EQ(pbba::detail::MakeDirectories(dir + "/a/b//c", 0755, &failed), 0);
  EXPECT_TRUE(isDir(dir + "/a/b/c"));
  EXPECT_EQ(failed, "untouched");
  EXPECT_EQ(pbba::detail::MakeDirectories(dir + "/a/b", 0755, &failed), 0) << "already there";
  UniqueFd(open((dir + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  // "file" is a regular file, so nothing can be made below it. The path reported is the first one
  // that could not be made, ending in "sub", not the full path that was asked for.
  EXPECT_EQ(pbba::detail::MakeDirectories(dir + "/file/sub/deeper", 0755, &failed), ENOTDIR);
  EXPECT_EQ(failed, dir + "/file/sub");
  // Deepest first, because remove takes a directory only when it is empty.
  for (const char* path : {"/a/b/c", "/a/b", "/a", "/file"}) remove((dir + path).c_str());
  rmdir(dir.c_str());
}

TEST(UniqueFdTest, ClosesExactlyWhatItOwns) {
  // A duplicate gives the test a descriptor that it may close without losing standard input.
  int raw = dup(STDIN_FILENO);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c(dup(STDIN_FILENO));
    const int other = c.get();
    c = std::move(b);  // closes c's old descriptor, takes raw
    EXPECT_FALSE(IsOpen(other));
    EXPECT_TRUE(IsOpen(raw));
    // Release hands the descriptor back and leaves c without one, so nothing closes raw at the end
    // of the block.
    const int released = c.Release();
    EXPECT_EQ(released, raw);
  }
  EXPECT_TRUE(IsOpen(raw));  // released, so not closed
  UniqueFd d(raw);
  EXPECT_EQ(d.Close(), 0);
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_EQ(d.Close(), 0);  // holds none now
  // Takes a number that is not expected to be open, to show that Close passes on the error from
  // the system.
  UniqueFd bogus(100000);
  EXPECT_EQ(bogus.Close(), EBADF);
}

TEST(ValueTextTest, StringFormIsTheTextBeforeTheFirstCLocaleSpace) {
  // A NUL byte is ordinary content, so that row gives its length explicitly: 13 bytes in, 8 out.
  // The \xa0 literals are split because a hex escape takes in the hex digits that follow it, and
  // the b of "break" is one.
  const struct {
    std::string content;
    std::string form;
  } cases[] = {
      {"", ""},
      {"value", "value"},
      {"value\n", "value"},
      {"two words", "two"},
      {" leading", ""},
      {"a\tb", "a"},
      {"a\vb", "a"},
      {"a\fb", "a"},
      {"a\rb", "a"},
      {std::string("nul\0kept here", 13), std::string("nul\0kept", 8)},
      {"no\xa0"
       "break",
       "no\xa0"
       "break"},  // not a space in the "C" locale
      {std::string(5000, 'x') + " tail", std::string(5000, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pbba::detail::StoredStringForm(c.content), c.form) << "content [" << c.content << "]";
    Pipe p;
    // The same content goes through a pipe, since the file form and the text form must agree. The
    // longest is 5005 bytes, which fits in a Linux pipe's default buffer, so the write ends
    // although nobody is reading yet.
    ASSERT_EQ(pbba::detail::WriteAll(p.write.get(), c.content), 0);
    p.write.Close();
    std::string read = "stale";
    EXPECT_EQ(pbba::detail::ReadStoredString(p.read.get(), &read), 0);
    EXPECT_EQ(read, c.form) << "content [" << c.content << "]";
  }
}

TEST(ValueTextTest, StoredStringIsReadWithoutWaitingPastTheFirstSpace) {
  Pipe p;
  ASSERT_EQ(pbba::detail::WriteAll(p.write.get(), std::string("word and more")), 0);
  alarm(60);  // the writer stays open: a read to end of file would hang
  std::string value;
  EXPECT_EQ(pbba::detail::ReadStoredString(p.read.get(), &value), 0);
  alarm(0);
  EXPECT_EQ(value, "word");
}

TEST(ValueTextTest, WordsAreSplitOnTheSameSixCharacters) {
  // Runs of white space count as one separator and give no empty words, at the ends of the text
  // either. Commas do not split.
  const struct {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {" \t\n\v\f\r", {}},
      {"one", {"one"}},
      {"  noatime,nodiratime \t barrier=0\n", {"noatime,nodiratime", "barrier=0"}},
      {"a\vb\fc\rd", {"a", "b", "c", "d"}},
      {"no\xa0"
       "split",
       {"no\xa0"
        "split"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    pbba::detail::ForEachWord(c.text, [&](std::string w) { words.push_back(w); });
    EXPECT_EQ(words, c.words) << "text [" << c.text << "]";
  }
  // Goes through every byte value, including those from 128 up that are negative where char is
  // signed. NUL must not count as white space, which fits the stored string above that continues
  // past one.
  for (int ch = 0; ch < 256; ++ch) {
    const bool space =
        std::string(pbba::detail::kWhiteSpace).find(static_cast<char>(ch)) != std::string::npos &&
        ch != 0;
    EXPECT_EQ(pbba::detail::IsWhiteSpace(static_cast<char>(ch)), space) << "char " << ch;
  }
}

}  // namespace
